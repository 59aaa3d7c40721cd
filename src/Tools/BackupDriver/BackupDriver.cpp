/*
 * Runs one backup of a photo library folder to a destination folder and reports it as lines of
 * text. run wraps runBackup and turns its result or exception into an outcome, which is printed
 * last. runBackup opens the hub and the library, finds or registers the destination, takes up an
 * open plan or creates one, and then waits for a BackupRunner to finish. pause may arrive from
 * another thread meanwhile: pauseMutex_ guards the request flag and the pointer to the running
 * runner, and outputMutex_ keeps output lines whole.
 */
#include "Tools/BackupDriver/BackupDriver.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Error.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

using Phase = BackupProgress::Phase;

/// The name of the plan the driver creates.
constexpr const char* kPlanName = "Whole library";
/// The language of the month titles the driver's plans store.
constexpr const char* kTitleLocale = "en_US";

// Without a default label, compilers can warn when a new kind has no case here.
const char* phaseName(Phase::Kind kind) {
    switch (kind) {
    case Phase::Kind::idle: return "idle";
    case Phase::Kind::preparing: return "preparing";
    case Phase::Kind::copying: return "copying";
    case Phase::Kind::waitingForSpace: return "waitingForSpace";
    case Phase::Kind::paused: return "paused";
    case Phase::Kind::complete: return "complete";
    case Phase::Kind::failed: return "failed";
    case Phase::Kind::driveFull: return "driveFull";
    }
    return "unknown";
}

/// The registered destination whose folder is `folder` (compared as the root
/// check compares: file system and inode), if any.
std::optional<StorageLocation> registeredAt(StorageHub& hub, const fs::path& folder,
                                            const ArchiveRoot::Access& access) {
    // Comparing identities, not paths, still finds the destination when its folder is reached by
    // another path. Both parts must match because inode numbers are unique only within one file
    // system.
    const ArchiveRoot::PhysicalIdentity chosen = ArchiveRoot::physicalIdentity(folder, access);
    for (StorageLocation& location : hub.destinations()) {
        if (location.root.volumeID == chosen.volumeID && location.root.inode == chosen.inode) return location;
    }
    return std::nullopt;
}

/// The newest open plan of this library on the destination, if any.
std::optional<BackupPlan> newestOpenPlan(StorageHub& hub, const UUID& destinationID) {
    std::optional<BackupPlan> newest;
    for (BackupPlan& plan : hub.catalog().backupPlans()) {
        if (!plan.isOpen() || plan.destinationID() != destinationID || plan.sourceLibraryID() != hub.sourceLibraryID())
            continue;
        // The comparison is strict, so of two plans created at the same time the one listed first
        // stays. The plan is moved out of the list, which is not used again.
        if (!newest || newest->createdAt() < plan.createdAt()) newest = std::move(plan);
    }
    return newest;
}

} // namespace

// Returns the options or, as a string, the first problem found. Arguments are read strictly as
// pairs, so a value may look like an option: "--library --hub x" takes "--hub" as the library
// folder and then reports that x needs a value.
std::variant<BackupDriver::Options, std::string> BackupDriver::Options::parse(
    const std::vector<std::string>& arguments) {
    Options options;
    bool library = false, destination = false, hub = false;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& flag = arguments[i];
        if (i + 1 == arguments.size()) return "The option " + flag + " needs a value.";
        const std::string& value = arguments[i + 1];
        // Shared by the three folder options. `seen` records that the option was given, which
        // serves both the check for repeats and the check for missing options after the loop.
        const auto folder = [&](bool& seen, fs::path& into) -> std::optional<std::string> {
            if (seen) return "The option " + flag + " was given twice.";
            if (value.empty()) return "The option " + flag + " needs a folder.";
            seen = true;
            into = value;
            return std::nullopt;
        };
        std::optional<std::string> problem;
        if (flag == "--library") problem = folder(library, options.library);
        else if (flag == "--destination") problem = folder(destination, options.destination);
        else if (flag == "--hub") problem = folder(hub, options.hub);
        else if (flag == "--name") {
            if (options.name) problem = "The option " + flag + " was given twice.";
            options.name = value;
        } else problem = "The option " + flag + " is not known.";
        if (problem) return *problem;
    }
    if (!library) return std::string("The photo library folder (--library) is missing.");
    if (!destination) return std::string("The destination folder (--destination) is missing.");
    if (!hub) return std::string("The storage hub folder (--hub) is missing.");
    return options;
}

const char* BackupDriver::outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::complete: return "complete";
    case Outcome::failed: return "failed";
    case Outcome::paused: return "paused";
    case Outcome::driveFull: return "driveFull";
    }
    return "failed";
}

// Gives for example: progress: copying slot 2/3 "Spring" resources 5/10 copied 4 bytes 2048. The
// title is left out when there is none.
std::string BackupDriver::progressLine(const BackupProgress& p) {
    std::ostringstream line;
    // slotIndex counts from 0 and people count from 1. The minimum keeps an index past the last
    // slot at 3/3 where it would read 4/3, and gives 0/0 without slots.
    line << "progress: " << phaseName(p.phase.kind) << " slot " << std::min(p.slotIndex + 1, p.slotCount) << "/"
         << p.slotCount;
    if (p.slotTitle) line << " \"" << *p.slotTitle << "\"";
    line << " resources " << p.resourcesDone << "/" << p.resourcesTotal << " copied " << p.totalCopied << " bytes "
         << p.bytesWritten;
    return line.str();
}

// The streams are kept by reference and must outlive the driver.
BackupDriver::BackupDriver(Options options, Environment environment, std::ostream& out, std::ostream& err)
    : options_(std::move(options)), env_(std::move(environment)), out_(out), err_(err) {}

BackupDriver::~BackupDriver() = default;

void BackupDriver::print(const std::string& line) {
    std::lock_guard lock(outputMutex_);
    // Flushed line by line: whoever reads the pipe acts on each report.
    out_ << line << std::endl;
}

// Covers each stage of a run: the flag is seen just before the runner starts, the stop request
// interrupts importing and registering, and a running runner is paused directly. Holding the lock
// keeps the runner alive during the call, because runBackup clears runner_ under the same lock
// before the runner goes away.
void BackupDriver::pause() {
    std::lock_guard lock(pauseMutex_);
    pauseRequested_ = true;
    preparing_.request_stop();
    if (runner_) runner_->pause();
}

BackupDriver::Outcome BackupDriver::run() {
    Outcome outcome = Outcome::failed;
    try {
        outcome = runBackup();
    } catch (const CancellationError&) {
        // Has to come before the general handler, or a pause during preparation would be reported
        // as a failure.
        outcome = Outcome::paused;
    } catch (const std::exception& error) {
        // Released at the end of the handler, before print takes the same mutex. The destination's
        // name is known only once runBackup has found or registered it, so earlier errors are
        // described without it.
        std::lock_guard lock(outputMutex_);
        err_ << (destinationName_ ? NativeStorageError::describe(error, *destinationName_)
                                  : NativeStorageError::describe(error))
             << std::endl;
    }
    print(std::string("outcome: ") + outcomeName(outcome));
    return outcome;
}

BackupDriver::Outcome BackupDriver::runBackup() {
    const ArchiveRoot::Access access{env_.files, env_.identifiers, env_.folders};
    StorageHub hub(env_.files.resolvedPath(options_.hub), access);

    FolderPhotoLibrary library(env_.files, env_.files.resolvedPath(options_.library), env_.wallClock,
                               env_.identifiers);
    if (library.authorizationStatus() != photos::AuthorizationStatus::authorized) library.requestAuthorization();
    const PhotosDatabaseDetailsService::Environment details{env_.files, env_.identifiers, env_.wallClock,
                                                            *env_.space};
    PhotoKitBackupSource source(library, details, hub.sourceLibraryID(), hub.stagingDirectory());
    source.setDetailsService(PhotosDatabaseDetailsService::forDatabase(
        details, library.root() / FolderPhotoLibrary::stateFolderName / "Photos.sqlite", hub.stagingDirectory(),
        PhotoKitBackupSource::detailsRefreshInterval, 0));

    const fs::path folder = env_.files.resolvedPath(options_.destination);
    std::optional<StorageLocation> destination = registeredAt(hub, folder, access);
    if (destination) {
        // Cheap once the hub holds every chunk; otherwise it completes an
        // import that a pause cut short. A drive it cannot read is the run's
        // to report.
        try {
            hub.importCompletedChunks(*hub.openArchive(destination->root.identity.destinationID).catalog,
                                      preparing_.get_token());
        } catch (const CancellationError&) {
            // Passed on so that a pause ends the run as paused; the handler below would swallow it
            // and planning would go on.
            throw;
        } catch (const std::exception&) {
        }
    } else {
        // Only a new destination takes the --name option, with the folder's last component as
        // fallback ("/media/disk" gives "disk"). One already registered keeps its stored name.
        destination = hub.addDestination(folder, options_.name.value_or(folder.filename().string()),
                                         preparing_.get_token());
    }
    const UUID destinationID = destination->root.identity.destinationID;
    destinationName_ = destination->name;

    // An open plan left by an earlier run is continued as it stands; the preflight below is made
    // only for a new plan.
    std::optional<BackupPlan> plan = newestOpenPlan(hub, destinationID);
    if (!plan) {
        // No reserve, and any verdict accepted: a small test drive fills up
        // and ends as drive full instead of refusing to start.
        const BackupPreflight preflight = hub.preflight(destinationID, BackupSelection::all(), source, 0,
                                                        Calendar(TimeZone::current()), kTitleLocale, {});
        if (preflight.slots.empty()) return Outcome::complete;  // the destination holds everything already
        plan = hub.createPlan(preflight, kPlanName, true, BackupOrder::oldestFirst, true, env_.wallClock);
    }

    // Declared after the hub and the source it works with, so it is destroyed before them however
    // the function is left.
    BackupRunner runner(hub, source, std::nullopt, env_.space, BackupClock(env_.wallClock, env_.bootClock),
                        env_.wallClock, access, archiveResourceExporter(env_.files, env_.identifiers),
                        [this](const BackupProgress& progress) { print(progressLine(progress)); });
    {
        // The check, the start and the setting of runner_ form one step. A pause that comes
        // earlier is seen in the flag and nothing starts; one that comes later finds runner_ and
        // pauses it. Without the lock, a pause between the check and the assignment would be lost.
        // Progress reports take only outputMutex_, so they do not wait for this lock.
        std::lock_guard lock(pauseMutex_);
        if (pauseRequested_) return Outcome::paused;
        if (!runner.start(plan->id())) throw NativeStorageError::cannotContinue("The backup plan is no longer open.");
        runner_ = &runner;
    }
    // Waits without pauseMutex_, otherwise pause could not get through until the backup was over.
    runner.waitUntilIdle();
    {
        // From here on a late pause no longer reaches the runner, which is about to go out of
        // scope.
        std::lock_guard lock(pauseMutex_);
        runner_ = nullptr;
    }

    const Phase end = runner.currentProgress().phase;
    // Only four phases are endings. If the runner falls idle in another one, such as copying or
    // waitingForSpace, the exception makes run report a failure.
    switch (end.kind) {
    case Phase::Kind::complete: return Outcome::complete;
    case Phase::Kind::paused: return Outcome::paused;
    case Phase::Kind::driveFull: return Outcome::driveFull;
    case Phase::Kind::failed: {
        std::lock_guard lock(outputMutex_);
        err_ << end.text << std::endl;
        return Outcome::failed;
    }
    default: throw NativeStorageError::cannotContinue("The backup ended without an outcome.");
    }
}

} // namespace pelorin
