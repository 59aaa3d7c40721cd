// Free Up iCloud Space killed with SIGKILL between any two steps of its
// batches (each drive's ledger file and each file the library moves count as
// steps) or inside the settling of an interrupted run, then settled by a
// fresh process: nothing is lost and the record on the hub and on every
// drive tells what happened.

#include "DriverProcess.h"
#include "LibraryFixture.h"
#include "TestSupport.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace pelorin {
namespace {

constexpr int kPhotos = 4;

/// A library of dated photos backed up by the backup driver onto two
/// folders that the cleanup driver takes for two drives.
class CleanupWorld {
public:
    CleanupWorld() {
        for (int i = 0; i < kPhotos; ++i) {
            test::PhotoMetadata m;
            m.dateTimeOriginal = "2023:05:0" + std::to_string(i + 1) + " 10:00:00";
            const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
            test::writeJPEG(library / "2023-05" / name, m);
            names.insert(name);
        }
        fs::create_directories(driveA);
        fs::create_directories(driveB);
        for (const auto& [drive, name] : {std::pair{driveA, "Drive A"}, std::pair{driveB, "Drive B"}}) {
            DriverProcess backup({"--library", library.string(), "--destination", drive.string(), "--hub",
                                  hub.string(), "--name", name},
                                 errors, PELORIN_BACKUP_DRIVER);
            EXPECT_EQ(backup.finish(), 0) << errorText();
        }
    }

    struct Run {
        int code = 0;
        std::vector<std::string> lines;
    };

    /// The cleanup driver in batches of 2, killed at its `crashAfter`th step.
    Run cleanup(const char* command, std::optional<int64_t> crashAfter = std::nullopt) {
        std::vector<std::string> arguments{"--hub", hub.string(), "--library", library.string(),
                                           "--device", driveA.string() + "=disk-a", "--device",
                                           driveB.string() + "=disk-b", "--batch", "2"};
        if (crashAfter) {
            arguments.push_back("--crash-after");
            arguments.push_back(std::to_string(*crashAfter));
        }
        arguments.push_back(command);
        DriverProcess driver(arguments, errors, PELORIN_CLEANUP_DRIVER);
        Run run;
        run.code = driver.finish();
        run.lines = driver.lines();
        return run;
    }

    std::string errorText() const {
        std::ifstream in(errors);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path drive(const std::string& name) const { return name == "Drive A" ? driveA : driveB; }

    /// Where each photo's file lies now: in the library or in Recently Deleted.
    std::map<std::string, int> placesOfPhotos() const {
        std::map<std::string, int> places;
        const fs::path deleted = library / FolderPhotoLibrary::stateFolderName / "Recently Deleted";
        for (const auto& entry : fs::recursive_directory_iterator(library)) {
            if (!entry.is_regular_file() || !names.contains(entry.path().filename().string())) continue;
            const bool gone = entry.path().string().starts_with(deleted.string() + "/");
            const bool inState =
                entry.path().string().find(std::string("/") + FolderPhotoLibrary::stateFolderName + "/") !=
                std::string::npos;
            if (inState && !gone) continue;
            places[entry.path().filename().string()] += gone ? 100 : 1;
        }
        return places;
    }

    /// Everything a settled cleanup must show.
    void expectSettled() {
        Catalog catalog(test::systemFiles(), hub / "hub.sqlite");
        for (const auto& run : catalog.cleanupRuns()) EXPECT_NE(run.state, CleanupRunState::running);
        const auto entries = catalog.ledgerEntries();
        std::map<std::string, CleanupEntryState> hubStates;
        int64_t deletedEntries = 0;
        for (const auto& entry : entries) {
            EXPECT_NE(entry.state, CleanupEntryState::pending) << entry.assetID;
            hubStates[entry.id()] = entry.state;
            if (entry.state != CleanupEntryState::deleted) continue;
            ++deletedEntries;
            // The copies the deletion relied on still prove the item.
            for (const auto& copy : entry.candidate.copies)
                for (const auto& resource : copy.resources) {
                    ASSERT_TRUE(resource.relativePath && resource.sha256);
                    EXPECT_EQ(crypto::sha256HexOfFile(drive(copy.destinationName) / *resource.relativePath),
                              *resource.sha256);
                }
        }

        // Every photo lies exactly once in the library or in Recently Deleted,
        // and each one gone has its deleted entry.
        int64_t gone = 0;
        const auto places = placesOfPhotos();
        for (const auto& name : names) {
            const int place = places.contains(name) ? places.at(name) : 0;
            EXPECT_TRUE(place == 1 || place == 100) << name << " " << place;
            if (place == 100) ++gone;
        }
        EXPECT_EQ(gone, deletedEntries);

        // A drive that took a batch's pending file holds a closing file for
        // each of its entries, in the hub's state.
        for (const fs::path& drive : {driveA, driveB}) {
            const fs::path ledger = drive / "ledger" / "icloud-deletions";
            if (!fs::exists(ledger)) continue;
            for (const auto& runFolder : fs::directory_iterator(ledger)) {
                std::set<std::string> pending;
                std::map<std::string, std::set<CleanupEntryState>> closed;
                std::string files;
                for (const auto& file : fs::directory_iterator(runFolder)) {
                    files += file.path().filename().string() + " ";
                    std::ifstream in(file.path());
                    const CleanupLedgerFile record = JsonCoding<CleanupLedgerFile>::decode(JsonReader(Json::parse(in)));
                    for (const auto& entry : record.entries) {
                        if (record.kind == CleanupLedgerFile::pendingKind) {
                            pending.insert(entry.id());
                        } else {
                            closed[entry.id()].insert(entry.state);
                        }
                    }
                }
                for (const auto& id : pending) {
                    SCOPED_TRACE(drive.filename().string() + " " + id + " in " + files + " hub state " +
                                 std::string(rawValue(hubStates.at(id))));
                    ASSERT_TRUE(closed.contains(id));
                    EXPECT_EQ(closed.at(id), std::set{hubStates.at(id)});
                }
            }
        }
    }

    test::TempDir dir;
    fs::path library = dir.path() / "Library";
    fs::path hub = dir.path() / "Library Hub";
    fs::path driveA = dir.path() / "Drive A";
    fs::path driveB = dir.path() / "Drive B";
    fs::path errors = dir.path() / "errors.txt";
    std::set<std::string> names;
};

int64_t stepsOf(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.starts_with("steps: ")) return std::stoll(line.substr(7));
    return -1;
}

TEST(CleanupDriverEndToEnd, KilledBetweenAnyTwoStepsAFreshProcessSettlesTheRecord) {
    // Uninterrupted first: the number of steps, and what a finished run leaves.
    int64_t steps = 0;
    {
        CleanupWorld world;
        const auto run = world.cleanup("run");
        ASSERT_EQ(run.code, 0) << world.errorText();
        EXPECT_EQ(run.lines.back(), "outcome: finished") << world.errorText();
        steps = stepsOf(run.lines);
        // 2 batches: a pending and an outcome file on each drive, and the moves.
        EXPECT_GT(steps, 8);
        world.expectSettled();
        for (const auto& [name, place] : world.placesOfPhotos()) EXPECT_EQ(place, 100) << name;
    }

    // Then one world per step, killed right after it; every other kill also
    // cuts the settling short once before a last process finishes it.
    for (int64_t k = 1; k < steps; ++k) {
        SCOPED_TRACE("killed after step " + std::to_string(k));
        CleanupWorld world;
        const auto run = world.cleanup("run", k);
        ASSERT_EQ(run.code, -SIGKILL) << world.errorText();
        if (k % 2 == 0) {
            const auto cut = world.cleanup("reconcile", 1);
            EXPECT_TRUE(cut.code == -SIGKILL || cut.code == 0) << world.errorText();
        }
        const auto settle = world.cleanup("reconcile");
        ASSERT_EQ(settle.code, 0) << world.errorText();
        world.expectSettled();
    }
}

} // namespace
} // namespace pelorin
