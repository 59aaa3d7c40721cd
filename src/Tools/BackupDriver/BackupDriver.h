#pragma once
// Runs one backup of a folder photo library onto one destination folder, as
// the program would, for tests and scripts that must kill, pause and resume a
// real run in a process of its own:
//
//   pelorin_backup_driver --library DIR --destination DIR --hub DIR [--name TEXT]
//
// It opens (or creates) the storage hub at --hub, reads the folder library at
// --library through the photo-access backup source (with access granted),
// registers --destination under --name (else the folder's name) unless it is
// registered already, then continues the newest open plan of this library on
// that destination (first importing what the drive holds and the hub does
// not yet: a pause during that import ends it as paused and the next start
// completes it), or creates one over the whole library, undated items
// included, accepting whatever the space check says (a destination too small
// ends the run as drive full rather than refusing to start). The plan runs to
// an end, one line per progress report on `out`; the last line is
// "outcome: complete", "outcome: paused", "outcome: driveFull" or
// "outcome: failed", and a failure's sentence goes to `err`. A library whose
// every item the destination already stores has nothing to back up and counts
// as complete. The exit status is the outcome's value; a malformed command
// line prints its reason and the usage on `err` and exits 2, as every tool
// does, without an outcome line.
//
// Ownership: the environment's services are borrowed and must outlive the
// driver; the streams too. Thread-safety: `run` once, on one thread;
// `pause` from any thread (a signal thread), before or during `run`.

#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace pelorin {

class BackupRunner;
struct BackupProgress;

class BackupDriver {
public:
    struct Options {
        std::filesystem::path library;
        std::filesystem::path destination;
        std::filesystem::path hub;
        std::optional<std::string> name;

        /// The options of a command line (without the program name), or the
        /// reason it is not one: each of the three folders exactly once, the
        /// name at most once, nothing else.
        static std::variant<Options, std::string> parse(const std::vector<std::string>& arguments);
        static constexpr const char* usage =
            "usage: pelorin_backup_driver --library DIR --destination DIR --hub DIR [--name TEXT]";
    };

    /// How a run ended, with the process's exit status as its value.
    enum class Outcome { complete = 0, failed = 1, driveFull = 3, paused = 4 };
    static const char* outcomeName(Outcome outcome);

    struct Environment {
        FileSystem& files;
        IdentifierSource& identifiers;
        const WallClock& wallClock;
        const BootClock& bootClock;
        const FolderBookmarks& folders;
        std::shared_ptr<const VolumeSpaceProvider> space;
    };

    BackupDriver(Options options, Environment environment, std::ostream& out, std::ostream& err);
    ~BackupDriver();
    BackupDriver(const BackupDriver&) = delete;
    BackupDriver& operator=(const BackupDriver&) = delete;

    /// Runs the backup to its end and prints the outcome line; never throws
    /// (an error before or during the run is the outcome `failed`).
    Outcome run();
    /// Asks the run to stop and record itself as paused; before the run has
    /// started, keeps it from starting. Any thread; repeats are harmless.
    void pause();

    /// The progress line printed for one report.
    static std::string progressLine(const BackupProgress& progress);

private:
    Outcome runBackup();
    void print(const std::string& line);

    Options options_;
    Environment env_;
    std::ostream& out_;
    std::ostream& err_;
    std::mutex outputMutex_;

    std::mutex pauseMutex_;
    bool pauseRequested_ = false;     // guarded by pauseMutex_
    std::stop_source preparing_;      // stops the import of the drive's chunks before the run
    BackupRunner* runner_ = nullptr;  // guarded by pauseMutex_; set while a run is live
    /// The destination's name once it is registered: a failure to read what
    /// is on it names it. Only the running thread touches it.
    std::optional<std::string> destinationName_;
};

} // namespace pelorin
