#pragma once
// The photo-library self-test behind "--photos-smoke-test <folder>": checks,
// on the user's own photo library and without changing it, that items, their
// files and their metadata are read and stored faithfully. It picks the
// oldest visible still photo, live photo and video of at most 20 s, downloads
// every file of each through the same reader backups use, re-hashes each
// stored file, checks that the filled record survives JSON coding unchanged
// and that its XMP sidecar is well-formed XML, and that a second download onto
// a stored file is refused and leaves it byte-identical. Everything goes into
// the output folder; the result file holds only counts, generated names,
// sizes, digests, fixed texts and, after a failure, the type name of the
// error, never anything of the library's own.
//
// Output folder, after a run: "sample-<n>-resource-<i>.original" (each file
// as downloaded), "sample-<n>.json" and "sample-<n>.xmp" (the filled record's
// sidecars, written atomically) and "private-result.json": passed, eleven
// members pretty-printed with sorted keys (written atomically); failed,
// {"result":"failed","failureType":<type>,"libraryModified":false} compact
// (written directly, a failure to write it ignored). Nothing is ever deleted.
//
// Log lines, each handed to `log` without its line feed:
// "PHOTOS_TEST verified sample <n> and its resources/sidecars" after each
// item, and "PHOTOS_TEST failed: <type>" once when a run fails.
//
// Failures the self-test raises itself report the type "CocoaError" (the
// platform's numbering of file errors, kept so results compare across
// platforms): access not fully granted, no item to sample, an item without
// files, a re-hash that differs, a record changed by coding, XMP that does
// not parse, a second download that was not refused, a file changed by one.
// Any other error reports the name of its own type (no namespace).
//
// Synchronous: runs on the calling thread, one download at a time, and
// returns when done. Shares no state; the library, file layer and
// identifier source must stay alive for the call.

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <filesystem>
#include <functional>
#include <string>

namespace pelorin::PhotosSmokeTest {

/// Receives one log line, without its line feed.
using Log = std::function<void(const std::string& line)>;

/// Runs the self-test into `output` (a path relative to the working folder,
/// or absolute), which must not exist: when anything is there the result is
/// false at once, with nothing created, written or logged. Otherwise creates
/// it and its missing parents (mode 0700), runs the checks and returns true
/// only when every check passed and the passed result was written. Never
/// throws: a failure is the failed result file, one log line and false.
bool run(const std::filesystem::path& output, photos::PhotoLibrary& library, FileSystem& files,
         IdentifierSource& identifiers, const Log& log);

/// Writes `line` and a line feed to the process's standard output in one
/// write, unbuffered: the log of the program's "--photos-smoke-test" launch.
void log(const std::string& line);

} // namespace pelorin::PhotosSmokeTest
