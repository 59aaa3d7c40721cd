// pelorin_cleanup_driver: Free Up iCloud Space on a folder photo library in a
// process of its own, for the tests that kill a deletion between any two of
// its steps and settle it in a fresh process:
//
//   pelorin_cleanup_driver --hub DIR --library DIR [--device DIR=KEY]...
//                          [--batch N] [--crash-after N] [--pause-after-check]
//                          run|reconcile|restore
//
// It opens the storage hub at --hub (whose destinations a backup filled) and
// the folder library at --library, access granted. `run` checks the whole
// library under the recommended policy with batches of --batch items
// (default 100), confirms the check as a user would and executes it; the
// last line is "outcome: <run state>" ("outcome: nothingEligible" when the
// check found nothing to remove); before it, "kept: <id>: <note>" for each
// item of the run that stayed and "skipped: <id>: <reason>[: <detail>]" for
// each one the final check left out. With --pause-after-check the process
// stops itself (SIGSTOP) between the check and the deletion, so that a test
// can change the library there as a user would, and goes on at SIGCONT.
// `reconcile` settles interrupted runs; its
// last line is "reconciled: <entries>". `restore` puts every deleted item
// back from a drive copy into the library's "Restored" folder; its last line
// is "restored: <items> of <entries>". Before that, "steps: <n>" counts the
// steps taken: every file committed under a drive's "ledger/icloud-deletions"
// folder, every file the library commits into its state folder (a move's
// journal, the files moved to "Recently Deleted", a restored item), and in a
// restore each request to the library and its answer. With
// --crash-after N the process kills itself with SIGKILL the moment its Nth
// step is committed, as a power cut would end it.
//
// Each --device gives a destination folder its physical-device key, so two
// folders of one disk can stand for two drives. Exit status 0 when the
// command ran, 1 on a failure (its sentence on standard error) or a
// malformed command line.

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitCleanupTarget.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include "Tools/CommandLine.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr const char* usage = "usage: pelorin_cleanup_driver --hub DIR --library DIR [--device DIR=KEY]... "
                              "[--batch N] [--crash-after N] [--pause-after-check] run|reconcile|restore";

/// The real file layer, counting the commits that are steps of a deletion
/// and ending the process at the chosen one.
class CrashPointFileSystem final : public FileSystem {
public:
    explicit CrashPointFileSystem(std::optional<int64_t> crashAfter) : crashAfter_(crashAfter) {}

    int64_t steps() const { return steps_.load(); }
    /// Counts a step that is no file of ours (a restore asking the library
    /// for an item, the library's answer) and ends the process at the chosen one.
    void step() {
        const int64_t step = ++steps_;
        if (crashAfter_ && step >= *crashAfter_) ::kill(::getpid(), SIGKILL);
    }

    FileDescriptor openFolder(const fs::path& path) override { return base_.openFolder(path); }
    FileDescriptor openBeneath(int folder, std::string_view relative, int flags) override {
        return base_.openBeneath(folder, relative, flags);
    }
    FileDescriptor createExclusive(int folder, std::string_view relative, mode_t mode) override {
        return base_.createExclusive(folder, relative, mode);
    }
    void makeFolder(int folder, std::string_view relative, mode_t mode) override {
        base_.makeFolder(folder, relative, mode);
    }
    void link(int folder, std::string_view from, std::string_view to) override {
        base_.link(folder, from, to);
        committed(folder, to);
    }
    void renameNoReplace(int folder, std::string_view from, std::string_view to) override {
        base_.renameNoReplace(folder, from, to);
        committed(folder, to);
    }
    void renameReplacing(int folder, std::string_view from, std::string_view to) override {
        base_.renameReplacing(folder, from, to);
        committed(folder, to);
    }
    void removeFile(int folder, std::string_view relative) override { base_.removeFile(folder, relative); }
    void removeFolder(int folder, std::string_view relative) override { base_.removeFolder(folder, relative); }
    void sync(const FileDescriptor& file) override { base_.sync(file); }
    void syncFileSystem(const FileDescriptor& file) override { base_.syncFileSystem(file); }
    void startWriteback(const FileDescriptor& file, std::int64_t offset, std::int64_t length) override {
        base_.startWriteback(file, offset, length);
    }
    void setMode(const FileDescriptor& file, mode_t mode) override { base_.setMode(file, mode); }
    void setExtendedAttribute(const FileDescriptor& file, std::string_view name, std::string_view value) override {
        base_.setExtendedAttribute(file, name, value);
    }
    bool tryLock(const FileDescriptor& file, LockKind kind) override { return base_.tryLock(file, kind); }
    bool tryLockRecord(const FileDescriptor& file, LockKind kind) override { return base_.tryLockRecord(file, kind); }
    std::optional<struct stat> statAt(int folder, std::string_view relative) override {
        return base_.statAt(folder, relative);
    }
    struct stat status(const FileDescriptor& file) override { return base_.status(file); }
    struct statvfs volumeStatus(const FileDescriptor& file) override { return base_.volumeStatus(file); }
    std::uint64_t fileSystemType(const FileDescriptor& file) override { return base_.fileSystemType(file); }
    FileDescriptor duplicate(const FileDescriptor& file) override { return base_.duplicate(file); }
    std::size_t read(const FileDescriptor& file, std::span<std::uint8_t> into) override {
        return base_.read(file, into);
    }
    std::size_t readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) override {
        return base_.readAt(file, into, offset);
    }
    void write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) override { base_.write(file, bytes); }
    void writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) override {
        base_.writeAt(file, bytes, offset);
    }
    std::vector<DirectoryEntry> list(int folder) override { return base_.list(folder); }
    bool mayWrite(const fs::path& path) override { return base_.mayWrite(path); }
    fs::path resolvedPath(const fs::path& path) override { return base_.resolvedPath(path); }

private:
    void committed(int folder, std::string_view to) {
        std::error_code error;
        const fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), error) / std::string(to);
        const std::string text = where.string();
        if (text.find("/ledger/icloud-deletions/") == std::string::npos &&
            text.find(std::string("/") + FolderPhotoLibrary::stateFolderName + "/") == std::string::npos)
            return;
        step();
    }

    PosixFileSystem base_;
    std::optional<int64_t> crashAfter_;
    std::atomic<int64_t> steps_ = 0;
};

/// The library as a restore's target, with a step before each item is asked
/// for (the hub has recorded what it is about to ask) and one when the
/// library answered (the item made, the hub not yet told).
class SteppedRestoreTarget final : public PhotoLibraryRestoreTarget {
public:
    SteppedRestoreTarget(PhotoLibraryRestoreTarget& library, CrashPointFileSystem& files)
        : library_(library), files_(files) {}

    std::string restore(const RestoreRequest& request) override {
        files_.step();
        std::string id = library_.restore(request);
        files_.step();
        return id;
    }
    std::optional<std::string> restoredItem(const std::string& restoreKey) override {
        return library_.restoredItem(restoreKey);
    }

private:
    PhotoLibraryRestoreTarget& library_;
    CrashPointFileSystem& files_;
};

struct Options {
    fs::path hub;
    fs::path library;
    std::vector<std::pair<fs::path, std::string>> devices;
    int64_t batch = 100;
    std::optional<int64_t> crashAfter;
    bool pauseAfterCheck = false;
    std::string command;
};

std::variant<Options, std::string> parse(const std::vector<std::string>& arguments) {
    Options options;
    std::optional<fs::path> hub, library;
    size_t i = 0;
    while (i + 1 < arguments.size()) {
        if (arguments[i] == "--pause-after-check") {
            options.pauseAfterCheck = true;
            ++i;
            continue;
        }
        const std::string& key = arguments[i];
        const std::string& value = arguments[i + 1];
        if (key == "--hub" || key == "--library") {
            std::optional<fs::path>& into = key == "--hub" ? hub : library;
            if (into) return "The option " + key + " was given twice.";
            if (value.empty()) return "The option " + key + " needs a folder.";
            into = value;
        } else if (key == "--device") {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                return "The drive \"" + value + "\" is not written FOLDER=KEY.";
            options.devices.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (key == "--batch" || key == "--crash-after") {
            const auto number = tools::wholeNumber(value, key == "--batch" ? 1 : 0, INT64_MAX);
            if (!number) return "The option " + key + " needs a whole number, not \"" + value + "\".";
            if (key == "--batch") options.batch = *number;
            else options.crashAfter = *number;
        } else {
            return "The option " + key + " is not known.";
        }
        i += 2;
    }
    if (!hub) return std::string("The storage hub folder (--hub) is missing.");
    if (!library) return std::string("The photo library folder (--library) is missing.");
    if (i + 1 != arguments.size()) return std::string("Say what to do: run, reconcile or restore.");
    options.command = arguments[i];
    if (options.command != "run" && options.command != "reconcile" && options.command != "restore")
        return "The command \"" + options.command + "\" is not run, reconcile or restore.";
    options.hub = *hub;
    options.library = *library;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (tools::asksForHelp(arguments)) return tools::printHelp(usage);
    const auto parsed = parse(arguments);
    if (const auto* reason = std::get_if<std::string>(&parsed))
        return tools::refuseCommandLine("pelorin_cleanup_driver", *reason, usage);
    const Options* options = &std::get<Options>(parsed);
    CrashPointFileSystem files(options->crashAfter);
    try {
        RandomIdentifierSource identifiers;
        SystemWallClock clock;
        FolderBookmarks folders;
        const ArchiveRoot::Access access{files, identifiers, folders};
        auto system = std::make_shared<SystemVolumeSpaceProvider>();
        auto devices = std::make_shared<ScriptedVolumeSpace>(system);
        for (const auto& [folder, key] : options->devices)
            devices->set(files.resolvedPath(folder), ScriptedVolumeSpace::Volume::free(int64_t(1) << 50), key);

        StorageHub hub(files.resolvedPath(options->hub), access);
        FolderPhotoLibrary library(files, files.resolvedPath(options->library), clock, identifiers);
        if (library.authorizationStatus() != photos::AuthorizationStatus::authorized) library.requestAuthorization();
        const PhotosDatabaseDetailsService::Environment details{files, identifiers, clock, *system};
        PhotoKitBackupSource source(library, details, hub.sourceLibraryID(), hub.stagingDirectory());
        source.setDetailsService(PhotosDatabaseDetailsService::forDatabase(
            details, library.root() / FolderPhotoLibrary::stateFolderName / "Photos.sqlite", hub.stagingDirectory(),
            PhotoKitBackupSource::detailsRefreshInterval, 0));
        PhotoKitCleanupTarget target(library, source, clock);
        ICloudCleanupEngine engine(hub, target, devices, clock, access);

        if (options->command == "reconcile") {
            const int64_t settled = engine.reconcileInterrupted().get();
            std::cout << "steps: " << files.steps() << "\nreconciled: " << settled << std::endl;
            return 0;
        }
        if (options->command == "restore") {
            std::vector<std::string> ids;
            for (const auto& entry : hub.catalog().ledgerEntries(CleanupEntryState::deleted)) ids.push_back(entry.id());
            SteppedRestoreTarget stepped(target, files);
            const auto results = engine.restore(ids, stepped, hub.stagingDirectory()).get();
            int64_t restored = 0;
            for (const auto& [id, result] : results) {
                if (result.kind == CleanupRestoreResult::Kind::restored) {
                    ++restored;
                } else {
                    std::cerr << id << ": " << result.text << std::endl;
                }
            }
            std::cout << "steps: " << files.steps() << "\nrestored: " << restored << " of " << ids.size() << std::endl;
            return 0;
        }
        const CleanupPolicy policy{2, false, options->batch};
        const CleanupPreview preview = engine.preview(BackupSelection::all(), policy).get();
        std::cout << "eligible: " << preview.eligible.size() << " skipped: " << preview.skipped.size() << std::endl;
        if (preview.eligible.empty()) {
            std::cout << "steps: " << files.steps() << "\noutcome: nothingEligible" << std::endl;
            return 0;
        }
        if (options->pauseAfterCheck) ::raise(SIGSTOP);
        const CleanupConfirmation confirmation{preview.id, preview.confirmationPhrase(), true, true, true};
        const CleanupRun run = engine
                                   .execute(preview, confirmation,
                                            [](const CleanupProgress& p) {
                                                std::cout << "progress: batch " << p.batch << "/" << p.batchCount
                                                          << " " << p.phase << std::endl;
                                            })
                                   .get();
        if (run.lastError) std::cerr << *run.lastError << std::endl;
        for (const auto& entry : hub.catalog().ledgerEntries(CleanupEntryState::notDeleted, std::nullopt, run.id))
            std::cout << "kept: " << entry.assetID << ": " << entry.note.value_or("") << std::endl;
        for (const auto& skip : run.skippedAtDeletion)
            std::cout << "skipped: " << skip.assetID << ": " << rawValue(skip.reason)
                      << (skip.detail ? ": " + *skip.detail : std::string()) << std::endl;
        std::cout << "steps: " << files.steps() << "\noutcome: " << rawValue(run.state) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << NativeStorageError::describe(e) << std::endl;
        std::cout << "steps: " << files.steps() << "\noutcome: failed" << std::endl;
        return 1;
    }
}
