/*
 * Turns failures of storage work into the sentences a user reads, and builds the error type whose
 * own sentence is fixed by its code and payload when it is constructed. The plain `describe` tests
 * an error's dynamic type and falls back to its what(). The overload that names a destination
 * first asks for a phrase on what is wrong with the destination's contents, and hands over to the
 * plain one when that phrase is empty. An empty string therefore means "not about the destination"
 * between these functions. Several problems are worded twice, as the end of a sentence and as a
 * whole one, and the two wordings need to change together.
 */
#include "PelorinCatalog/Archives/NativeStorageError.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string_view>

namespace pelorin {

namespace {

// Relies on the order of the enum: the codes with a payload come first and cannotContinue is the
// last of them. sourceUnavailable (4) is not above cannotContinue (5) and carries one;
// legacyBackupFolder (6) does not. A new code with a payload has to be placed before
// cannotContinue, or this bound moved.
bool carriesPayload(NativeStorageError::Code code) {
    return static_cast<int>(code) <= static_cast<int>(NativeStorageError::Code::cannotContinue);
}

using Cause = ArchiveIdentityError::Cause;

// The fragment starts in lower case and has no full stop because it is set after "can't be used:
// "; the second constant stands alone as a sentence.
constexpr const char* notPlainFileOnIt = "a file on it is a link or not a plain file, and is never followed";
constexpr const char* notPlainFileOnDestination =
    "A file on the destination is a link or not a plain file, and is never followed.";

/// Whether `error` is the file layer refusing a path inside the destination
/// that is a link or not a plain file.
bool isLinkOnDestination(const std::exception& error) {
    const auto* file = dynamic_cast<const FileSystemError*>(&error);
    // An absolute path lies outside the archive, so the same error code on one says nothing about
    // the destination.
    if (!file || std::filesystem::path(file->path()).is_absolute()) return false;
    switch (file->code()) {
    // What open(2) typically reports for a link it may not follow, a path component that is no
    // folder, a folder where a file was wanted, and a special file such as a pipe without a
    // reader.
    case ELOOP:
    case ENOTDIR:
    case EISDIR:
    case ENXIO: return true;
    default: return false;
    }
}

/// What an invalid identity of `cause` says is wrong with the destination,
/// as the end of a sentence about it; empty for a refused request, which is
/// this program's fault.
std::string problemOfInvalidIdentity(Cause cause) {
    switch (cause) {
    case Cause::marker:
        return "its identity marker is damaged, larger than any Pelorin Photos writes, or not a plain file";
    case Cause::notPlainFile: return notPlainFileOnIt;
    case Cause::tooLarge: return "a record on it is larger than any Pelorin Photos writes";
    case Cause::refusedPath: return "a record names a file on it by a path Pelorin Photos never writes";
    // Leads to the empty result, so the overload that names the destination falls back to the
    // plain `describe`, which admits the fault as the program's own.
    case Cause::request: break;
    }
    return {};
}

/// The sentence of an invalid identity of `cause` where the destination's
/// name is not at hand.
std::string sentenceOfInvalidIdentity(Cause cause) {
    switch (cause) {
    case Cause::marker:
        return "The destination's identity marker is damaged, larger than any Pelorin Photos writes, or not a plain "
               "file.";
    case Cause::notPlainFile: return notPlainFileOnDestination;
    case Cause::tooLarge: return "A record on the destination is larger than any Pelorin Photos writes.";
    case Cause::refusedPath: return "A record names a file on the destination by a path Pelorin Photos never writes.";
    case Cause::request: break;
    }
    return "Pelorin Photos refused one of its own requests to the destination. This is a fault in Pelorin Photos; "
           "nothing was read or written for it.";
}

} // namespace

std::string NativeStorageError::describe(const std::exception& error) {
    if (const auto* archive = dynamic_cast<const ArchiveIdentityError*>(&error)) {
        switch (archive->kind()) {
        case ArchiveIdentityError::Kind::mismatch:
            return "The destination's archive identity does not match this library.";
        case ArchiveIdentityError::Kind::rootChanged:
            return "The destination folder disappeared, moved to another volume or changed during the backup.";
        case ArchiveIdentityError::Kind::writerBusy:
            return "The destination is busy with another backup or reader. Try again shortly.";
        case ArchiveIdentityError::Kind::invalidIdentity: return sentenceOfInvalidIdentity(archive->cause());
        case ArchiveIdentityError::Kind::readOnlyLease:
            // Has no fixed sentence here, so it leaves the switch and goes on to the tests below,
            // ending at what() if none of them matches.
            break;
        }
    }
    if (isLinkOnDestination(error)) return notPlainFileOnDestination;
    if (const auto* chunk = dynamic_cast<const BackupChunkError*>(&error)) {
        // A chunk code without a user sentence falls through to what().
        if (const auto sentence = BackupChunkError::userSentence(chunk->code())) return std::string(*sentence);
    }
    return error.what();
}

namespace {

/// What `error` says is wrong with the destination's contents, as the end of
/// a sentence; empty when it is not about them.
std::string problemOnDestination(const std::exception& error) {
    if (isLinkOnDestination(error)) return notPlainFileOnIt;
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error)) {
        // Recognised by its message text alone: if the decoder's wording changes, such a record is
        // told as damaged instead.
        if (std::string_view(decoding->what()).find("JSON nested too deeply") != std::string_view::npos)
            return "a record on it is nested deeper than any Pelorin Photos writes";
        return "a record on it is damaged or is not one Pelorin Photos writes";
    }
    // Only a limit met while reading speaks of a record already on the destination; one met on
    // another side gives no phrase here.
    if (const auto* limit = dynamic_cast<const ChunkRecordLimitError*>(&error);
        limit && limit->side() == ChunkRecordLimitError::Side::reading)
        return "a backup record on it takes " + limit->sizeText() + ", more than the " + limit->limitText() +
               " Pelorin Photos reads";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "a record on it is larger than this computer's memory can hold";
    // May still return an empty string, for the cause `request`.
    if (const auto* archive = dynamic_cast<const ArchiveIdentityError*>(&error);
        archive && archive->kind() == ArchiveIdentityError::Kind::invalidIdentity)
        return problemOfInvalidIdentity(archive->cause());
    if (const auto* chunk = dynamic_cast<const BackupChunkError*>(&error);
        chunk && chunk->code() == BackupChunkError::Code::invalidManifest)
        return "a backup record on it is damaged or belongs to another backup";
    return {};
}

} // namespace

std::string NativeStorageError::describe(const std::exception& error, const std::string& destinationName,
                                         Changes changes) {
    const std::string problem = problemOnDestination(error);
    // On this path `changes` has no effect: the plain sentence gets no ending about what was kept.
    if (problem.empty()) return describe(error);
    // For the name "Vault", a damaged record and copiesKept, the result reads: The backup on
    // “Vault” can't be used: a record on it is damaged or is not one Pelorin Photos writes. What
    // this backup copied and verified on it so far is kept.
    std::string sentence = "The backup on \u201C" + destinationName + "\u201D can't be used: " + problem + ".";
    switch (changes) {
    case Changes::notKnown: break;
    case Changes::none: sentence += " Nothing on it was changed."; break;
    case Changes::copiesKept: sentence += " What this backup copied and verified on it so far is kept."; break;
    }
    return sentence;
}

NativeStorageError::NativeStorageError(Code code) : NativeStorageError(code, std::string()) {
    // The check comes after the delegation because a delegating constructor can have no other
    // initialiser. Code::notWritable passed here throws std::invalid_argument, so no sentence with
    // an empty name in it gets out.
    if (carriesPayload(code)) throw std::invalid_argument("this storage error needs a payload");
}

// The base class is initialised before the members, so the sentence is built from `payload` before
// it is moved into payload_.
NativeStorageError::NativeStorageError(Code code, std::string payload)
    : Error(sentenceFor(code, payload)), code_(code), payload_(std::move(payload)) {}

// Static because it runs while the base class is being initialised, before code_ and payload_
// exist. Codes without a payload ignore the second argument.
std::string NativeStorageError::sentenceFor(Code code, const std::string& payload) {
    switch (code) {
    case Code::nestedDestination:
        return "This folder is inside (or contains) the destination “" + payload + "”. Choose a separate folder.";
    case Code::destinationOffline:
        return "“" + payload + "” is not connected. Reconnect the drive or share, then try again.";
    case Code::notWritable: return "Pelorin Photos can't write to “" + payload + "”.";
    case Code::insufficientSpace:
        return "“" + payload +
               "” is running out of space (below the safety reserve). The backup stopped cleanly and can resume "
               "after you free space.";
    case Code::sourceUnavailable:
    case Code::cannotContinue: return payload;
    case Code::legacyBackupFolder:
        return "This folder already holds an older single-folder Pelorin backup. Pelorin imports it automatically "
               "on launch; to add it by hand, use Import Existing Backup. The existing files are left untouched.";
    case Code::foreignArchive:
        return "This folder belongs to a backup from a different Photos library. It was not changed.";
    case Code::unknownDestination: return "That backup destination is no longer registered.";
    case Code::invalidName: return "Give the destination a name.";
    case Code::nothingToBackUp: return "Nothing in this date range needs backing up to this destination.";
    case Code::busy: return "Another backup is already running.";
    case Code::notLegacyBackup: return "That folder doesn't contain an older Pelorin backup catalog.";
    case Code::destinationInUse: return "A backup to this destination is running. Pause it first.";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so
    // compilers can warn about a code left without a sentence.
    return payload;
}

} // namespace pelorin
