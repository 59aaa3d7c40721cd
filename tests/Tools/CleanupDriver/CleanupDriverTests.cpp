// Free Up iCloud Space killed with SIGKILL between any two steps of its
// batches (each drive's ledger file and each file the library moves count as
// steps) or inside the settling of an interrupted run, then settled by a
// fresh process: nothing is lost and the record on the hub and on every
// drive tells what happened.

#include "DriverProcess.h"
#include "LibraryFixture.h"
#include "TestSupport.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "MediaFixtures.h"
#include "Platform/Time/WallClock.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/TemporaryNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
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
    /// `generate` writes the library (default: kPhotos dated photos) and
    /// names its item files in `names`.
    explicit CleanupWorld(const std::function<void(CleanupWorld&)>& generate = {}) {
        if (generate) {
            generate(*this);
        } else {
            for (int i = 0; i < kPhotos; ++i) photo("2023-05/IMG_000" + std::to_string(i) + ".JPG", 5, i + 1);
        }
        for (const auto& entry : fs::recursive_directory_iterator(library))
            if (entry.is_regular_file() && names.contains(entry.path().filename().string()))
                digests[crypto::sha256HexOfFile(entry.path())] += 1;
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

    /// A dated photo of 2023 at `relative` in the library, taken at `gps` when given.
    void photo(const std::string& relative, int month, int day,
               std::optional<std::pair<double, double>> gps = std::nullopt) {
        test::PhotoMetadata m;
        m.gps = gps;
        m.dateTimeOriginal = "2023:" + std::string(month < 10 ? "0" : "") + std::to_string(month) + ":" +
                             (day < 10 ? "0" : "") + std::to_string(day) + " 10:00:00";
        test::writeJPEG(library / relative, m);
        names.insert(fs::path(relative).filename().string());
    }

    /// The cleanup driver in batches of `batch`, killed at its `crashAfter`th
    /// step; both drives on one device when `oneDevice`.
    Run cleanup(const char* command, std::optional<int64_t> crashAfter = std::nullopt, int batch = 2,
                bool oneDevice = false) {
        std::vector<std::string> arguments{"--hub", hub.string(), "--library", library.string(),
                                           "--device", driveA.string() + "=disk-a", "--device",
                                           driveB.string() + (oneDevice ? "=disk-a" : "=disk-b"), "--batch",
                                           std::to_string(batch)};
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

    /// Keeps the world as it stands in `saved`, for `restore` to put back.
    void save(const fs::path& saved) const { mirror(dir.path(), saved); }

    /// Puts back the world `save` kept, at the same paths and in the same
    /// folders (the hub knows each drive by its folder's path and inode):
    /// each kill starts from the same backed-up library without two more
    /// backup processes.
    void restore(const fs::path& saved) {
        std::vector<fs::path> stale;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && fs::is_directory(saved / fs::relative(it->path(), dir.path()))) continue;
            stale.push_back(it->path());
            if (it->is_directory()) it.disable_recursion_pending();
        }
        for (const fs::path& path : stale) fs::remove_all(path);
        mirror(saved, dir.path());
    }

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

    /// What left the library: per item id, the files of its folder in
    /// Recently Deleted by name, with their digests.
    std::map<std::string, std::map<std::string, std::string>> bytesThatLeft() const {
        std::map<std::string, std::map<std::string, std::string>> left;
        const fs::path deleted = library / FolderPhotoLibrary::stateFolderName / "Recently Deleted";
        if (!fs::exists(deleted)) return left;
        for (const auto& folder : fs::directory_iterator(deleted)) {
            if (!folder.is_directory()) continue;
            std::ifstream record(folder.path() / "item.json");
            const std::string id = Json::parse(record).at("id").get<std::string>();
            for (const auto& file : fs::directory_iterator(folder.path()))
                if (file.path().filename() != "item.json")
                    left[id][file.path().filename().string()] = crypto::sha256HexOfFile(file.path());
        }
        return left;
    }

    /// Everything a settled cleanup must show.
    void expectSettled() {
        Catalog catalog(test::systemFiles(), hub / "hub.sqlite");
        for (const auto& run : catalog.cleanupRuns()) EXPECT_NE(run.state, CleanupRunState::running);
        const auto entries = catalog.ledgerEntries();
        std::map<std::string, CleanupEntryState> hubStates;
        int64_t deletedEntries = 0;
        const auto left = bytesThatLeft();
        for (const auto& entry : entries) {
            EXPECT_NE(entry.state, CleanupEntryState::pending) << entry.assetID;
            hubStates[entry.id()] = entry.state;
            if (entry.state != CleanupEntryState::deleted) continue;
            ++deletedEntries;
            // What left the library is what every copy holds, byte for byte.
            ASSERT_TRUE(left.contains(entry.assetID)) << entry.assetID;
            for (const auto& [name, digest] : left.at(entry.assetID))
                for (const auto& copy : entry.candidate.copies) {
                    const auto held = std::find_if(copy.resources.begin(), copy.resources.end(), [&](const auto& r) {
                        return r.originalFilename == name;
                    });
                    ASSERT_NE(held, copy.resources.end()) << name << " left but isn't on " << copy.destinationName;
                    EXPECT_EQ(held->sha256, digest) << name << " left as another version than " << copy.destinationName
                                                    << " holds";
                }
            // The copies the deletion relied on still prove the item.
            for (const auto& copy : entry.candidate.copies)
                for (const auto& resource : copy.resources) {
                    ASSERT_TRUE(resource.relativePath && resource.sha256);
                    EXPECT_EQ(crypto::sha256HexOfFile(drive(copy.destinationName) / *resource.relativePath),
                              *resource.sha256);
                }
        }

        // Every file lies exactly once in the library or in Recently Deleted,
        // and each item gone (its files share a base name) has its deleted entry.
        std::set<std::string> gone;
        const auto places = placesOfPhotos();
        for (const auto& name : names) {
            const int place = places.contains(name) ? places.at(name) : 0;
            EXPECT_TRUE(place == 1 || place == 100) << name << " " << place;
            if (place == 100) gone.insert(fs::path(name).stem().string());
        }
        EXPECT_EQ(static_cast<int64_t>(gone.size()), deletedEntries);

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
                    // The drives take a batch's file side by side: a kill on
                    // one drive's thread can cut the other's write short; the
                    // settling swept the temporary file it left.
                    EXPECT_FALSE(file.path().filename().string().starts_with(TemporaryNames::writePrefix))
                        << file.path();
                    if (file.path().filename().string().starts_with(TemporaryNames::writePrefix)) continue;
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

private:
    /// Copies `from` into `to` with every file's and folder's time. The
    /// photos are linked instead: the library knows its files by inode as
    /// well as time, and a copy would read as an edit. Nothing writes into a
    /// photo's file; a move only renames the link in the world.
    void mirror(const fs::path& from, const fs::path& to) const {
        std::vector<std::pair<fs::path, fs::file_time_type>> folders;
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path target = to / fs::relative(entry.path(), from);
            if (entry.is_directory()) {
                fs::create_directories(target);
                folders.emplace_back(target, entry.last_write_time());
            } else if (names.contains(entry.path().filename().string())) {
                fs::create_hard_link(entry.path(), target);
            } else {
                fs::copy_file(entry.path(), target);
                fs::last_write_time(target, entry.last_write_time());
            }
        }
        // Last: each file made inside a folder moved its time.
        for (const auto& [folder, time] : folders) fs::last_write_time(folder, time);
    }

public:
    test::TempDir dir;
    fs::path library = dir.path() / "Library";
    fs::path hub = dir.path() / "Library Hub";
    fs::path driveA = dir.path() / "Drive A";
    fs::path driveB = dir.path() / "Drive B";
    fs::path errors = dir.path() / "errors.txt";
    std::set<std::string> names;
    /// Digests of the item files as generated, with their counts.
    std::map<std::string, int> digests;
};

int64_t stepsOf(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.starts_with("steps: ")) return std::stoll(line.substr(7));
    return -1;
}

TEST(CleanupDriverEndToEnd, KilledBetweenAnyTwoStepsAFreshProcessSettlesTheRecord) {
    // Uninterrupted first: the number of steps, and what a finished run leaves.
    int64_t steps = 0;
    CleanupWorld world;
    test::TempDir saved;
    world.save(saved.path());
    {
        const auto run = world.cleanup("run");
        ASSERT_EQ(run.code, 0) << world.errorText();
        EXPECT_EQ(run.lines.back(), "outcome: finished") << world.errorText();
        steps = stepsOf(run.lines);
        // 2 batches: a pending and an outcome file on each drive, and the moves.
        EXPECT_GT(steps, 8);
        world.expectSettled();
        for (const auto& [name, place] : world.placesOfPhotos()) EXPECT_EQ(place, 100) << name;
    }

    // Then the saved world put back for each step, killed right after it;
    // every other kill also cuts the settling short once before a last
    // process finishes it.
    for (int64_t k = 1; k < steps; ++k) {
        SCOPED_TRACE("killed after step " + std::to_string(k));
        world.restore(saved.path());
        const auto run = world.cleanup("run", k);
        ASSERT_EQ(run.code, -SIGKILL) << world.errorText() << testing::PrintToString(run.lines);
        if (k % 2 == 0) {
            const auto cut = world.cleanup("reconcile", 1);
            EXPECT_TRUE(cut.code == -SIGKILL || cut.code == 0) << world.errorText();
        }
        const auto settle = world.cleanup("reconcile");
        ASSERT_EQ(settle.code, 0) << world.errorText();
        world.expectSettled();
    }
}

/// The world's library opened afresh, as the program's next start opens it,
/// and the fetch of every item in it.
struct OpenedLibrary {
    explicit OpenedLibrary(const fs::path& root) : library(test::systemFiles(), root, clock, identifiers) {
        everything.includeHiddenAssets = true;
        everything.includeAllBurstAssets = true;
    }
    SystemWallClock clock;
    RandomIdentifierSource identifiers;
    FolderPhotoLibrary library;
    photos::FetchOptions everything;
};

/// Digests of the files restores put into the library, with their counts.
std::map<std::string, int> restoredDigests(const CleanupWorld& world) {
    std::map<std::string, int> digests;
    for (const auto& entry :
         fs::recursive_directory_iterator(world.library / FolderPhotoLibrary::stateFolderName / "Restored"))
        if (entry.is_regular_file() && entry.path().extension() != ".json")
            digests[crypto::sha256HexOfFile(entry.path())] += 1;
    return digests;
}

/// Four photos, one of them a hidden favourite in an album and one taken at
/// a place: what a restore must bring back.
void photosWithDetails(CleanupWorld& w) {
    w.photo("2023-05/IMG_0000.JPG", 5, 1);
    w.photo("2023-05/IMG_0001.JPG", 5, 2, std::pair{48.8584, 2.2945});
    w.photo("2023-05/IMG_0002.JPG", 5, 3);
    w.photo("misc/Fav.JPG", 5, 4);
    test::writeFile(w.library / "library.json", R"({
      "items": {"misc/Fav.JPG": {"favorite": true, "hidden": true}},
      "albums": [{"title": "Trips", "files": ["misc/Fav.JPG"]}]
    })");
}

/// Every photo removed by one finished run.
void removeAll(CleanupWorld& world) {
    const auto run = world.cleanup("run");
    ASSERT_EQ(run.lines.back(), "outcome: finished") << world.errorText();
}

/// After any restores: every entry restored exactly once, as an item of the
/// library holding the original's bytes, flags, album and place.
void expectRestoredOnce(CleanupWorld& world) {
    Catalog catalog(test::systemFiles(), world.hub / "hub.sqlite");
    const auto entries = catalog.ledgerEntries();
    ASSERT_EQ(entries.size(), world.names.size());
    std::set<std::string> restoredAs;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.state, CleanupEntryState::restored) << entry.assetID << " " << entry.note.value_or("");
        if (entry.restoredAs) restoredAs.insert(*entry.restoredAs);
    }

    OpenedLibrary opened(world.library);
    FolderPhotoLibrary& photos = opened.library;
    const photos::FetchOptions& everything = opened.everything;
    std::map<std::string, photos::PhotoAsset> byName;
    for (const auto& asset : photos.fetchAssets(everything)) {
        EXPECT_TRUE(restoredAs.contains(asset.localIdentifier)) << asset.localIdentifier << " has no entry";
        for (const auto& resource : photos.resources(asset.localIdentifier)) {
            EXPECT_FALSE(byName.contains(resource.originalFilename)) << resource.originalFilename << " twice";
            byName[resource.originalFilename] = asset;
        }
    }
    EXPECT_EQ(restoredDigests(world), world.digests);
    EXPECT_EQ(byName.size(), world.names.size());
    EXPECT_EQ(restoredAs.size(), world.names.size());
    ASSERT_TRUE(byName.contains("Fav.JPG") && byName.contains("IMG_0001.JPG"));
    for (const auto& [name, asset] : byName) {
        EXPECT_EQ(asset.isFavorite, name == "Fav.JPG") << name;
        EXPECT_EQ(asset.isHidden, name == "Fav.JPG") << name;
        EXPECT_EQ(asset.location.has_value(), name == "IMG_0001.JPG") << name;
    }
    ASSERT_TRUE(byName.at("IMG_0001.JPG").location);
    EXPECT_NEAR(byName.at("IMG_0001.JPG").location->latitude, 48.8584, 1e-4);
    const auto albums = photos.fetchAlbums();
    ASSERT_EQ(albums.size(), 1u);
    const auto members = photos.fetchAssetsInCollection(albums[0].localIdentifier, everything);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].localIdentifier, byName.at("Fav.JPG").localIdentifier);
}

TEST(CleanupDriverEndToEnd, ARestoreKilledAtAnyStepEndsWithOneItemPerEntry) {
    // Uninterrupted first: the steps a restore of four entries takes.
    int64_t steps = 0;
    CleanupWorld world(photosWithDetails);
    removeAll(world);
    test::TempDir saved;
    world.save(saved.path());
    {
        const auto restore = world.cleanup("restore");
        ASSERT_EQ(restore.code, 0) << world.errorText();
        EXPECT_EQ(restore.lines.back(), "restored: 4 of 4") << world.errorText();
        steps = stepsOf(restore.lines);
        // Each entry: asked of the library, made there, recorded on the hub.
        EXPECT_GE(steps, 3 * 4);
        expectRestoredOnce(world);
    }

    // Then the saved world put back for each step, killed right after it,
    // and restored again by a fresh process: still exactly one item per
    // entry, none without its details.
    for (int64_t k = 1; k < steps; ++k) {
        SCOPED_TRACE("restore killed after step " + std::to_string(k));
        world.restore(saved.path());
        const auto cut = world.cleanup("restore", k);
        ASSERT_EQ(cut.code, -SIGKILL) << world.errorText();
        const auto again = world.cleanup("restore");
        ASSERT_EQ(again.code, 0) << world.errorText();
        expectRestoredOnce(world);
    }
}

// The check passes, then the user saves an edit of a photo (an editor
// rewriting the file in place), then the deletion runs: the edited photo
// stays in the library with the reason, and only versions the drives hold
// leave.
TEST(CleanupDriverEndToEnd, APhotoEditedBetweenTheCheckAndTheDeletionStays) {
    CleanupWorld world;
    const fs::path edited = world.library / "2023-05" / "IMG_0001.JPG";
    std::vector<std::string> arguments{"--hub", world.hub.string(), "--library", world.library.string(),
                                       "--device", world.driveA.string() + "=disk-a", "--device",
                                       world.driveB.string() + "=disk-b", "--batch", "100", "--pause-after-check",
                                       "run"};
    DriverProcess driver(arguments, world.errors, PELORIN_CLEANUP_DRIVER);
    const auto checked = driver.nextLine();
    ASSERT_TRUE(checked) << world.errorText();
    EXPECT_EQ(*checked, "eligible: " + std::to_string(kPhotos) + " skipped: 0");
    ASSERT_TRUE(driver.waitUntilStopped()) << world.errorText();
    const std::string before = crypto::sha256HexOfFile(edited);
    {
        // In place and of the same size: only its bytes tell.
        std::fstream file(edited, std::ios::in | std::ios::out | std::ios::binary);
        const auto middle = static_cast<std::streamoff>(fs::file_size(edited) / 2);
        file.seekg(middle);
        const char byte = static_cast<char>(file.get());
        file.seekp(middle);
        file.put(static_cast<char>(byte ^ 0x5a));
    }
    ASSERT_NE(crypto::sha256HexOfFile(edited), before);
    driver.signal(SIGCONT);
    ASSERT_EQ(driver.finish(), 0) << world.errorText();
    const auto& lines = driver.lines();
    EXPECT_EQ(lines.back(), "outcome: finished") << world.errorText();

    // The edited photo stays, and the run says why; the others went.
    const auto places = world.placesOfPhotos();
    EXPECT_EQ(places.at("IMG_0001.JPG"), 1);
    for (const auto& [name, place] : places) EXPECT_EQ(place, name == "IMG_0001.JPG" ? 1 : 100) << name;
    // Read again before the batch, the edited photo is left out by the final
    // check; had the edit come after that, the proof of its bytes would
    // keep it. Either way the run names it, once.
    const auto toldWhy = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("skipped: ") || line.starts_with("kept: ");
    });
    EXPECT_EQ(toldWhy, 1) << testing::PrintToString(lines);
    Catalog catalog(test::systemFiles(), world.hub / "hub.sqlite");
    EXPECT_EQ(catalog.ledgerEntries(CleanupEntryState::deleted).size(), static_cast<size_t>(kPhotos - 1));
    world.expectSettled();
}

TEST(CleanupDriverEndToEnd, TheFolderLibraryFromCheckToRestore) {
    // Photos, a HEIC, a live photo, a video, a burst and a hidden favourite
    // in an album: more than one batch of 25 (the batches of 100 the program
    // uses would need a library four times this size, too slow for a test).
    CleanupWorld world([](CleanupWorld& w) {
        for (int i = 0; i < 22; ++i) w.photo("2023-03/IMG_1" + std::to_string(100 + i) + ".JPG", 3, 1 + i % 28);
        test::writeHEIC(w.library / "2023-04" / "IMG_2000.HEIC");
        w.names.insert("IMG_2000.HEIC");
        w.photo("2023-04/LIVE_1.JPG", 4, 2);
        ASSERT_TRUE(test::writeQuickTimeMovie(w.library / "2023-04" / "LIVE_1.MOV"));
        ASSERT_TRUE(test::writeQuickTimeMovie(w.library / "2023-04" / "CLIP_1.MOV"));
        w.names.insert("LIVE_1.MOV");
        w.names.insert("CLIP_1.MOV");
        for (int i = 1; i <= 3; ++i) w.photo("burst/B_000" + std::to_string(i) + ".JPG", 4, 3);
        w.photo("misc/Fav.JPG", 4, 4);
        test::writeFile(w.library / "library.json", R"({
          "items": {"misc/Fav.JPG": {"favorite": true, "hidden": true}},
          "bursts": [{"id": "BURST-1", "files": ["burst/B_0001.JPG", "burst/B_0002.JPG", "burst/B_0003.JPG"],
                      "userPicks": ["burst/B_0002.JPG"]}],
          "albums": [{"title": "Favourites", "files": ["misc/Fav.JPG"]}]
        })");
    });
    const int64_t items = static_cast<int64_t>(world.names.size()) - 1; // the live photo is one item of two files

    // Both drives on one device: nothing is eligible, nothing moves.
    const auto refused = world.cleanup("run", std::nullopt, 25, true);
    ASSERT_EQ(refused.code, 0) << world.errorText();
    EXPECT_EQ(refused.lines.back(), "outcome: nothingEligible");
    for (const auto& [name, place] : world.placesOfPhotos()) EXPECT_EQ(place, 1) << name;

    // On two devices: checked, confirmed and moved in batches.
    const auto run = world.cleanup("run", std::nullopt, 25);
    ASSERT_EQ(run.code, 0) << world.errorText();
    EXPECT_EQ(run.lines.front(), "eligible: " + std::to_string(items) + " skipped: 0");
    EXPECT_EQ(run.lines.back(), "outcome: finished") << world.errorText();
    for (const auto& [name, place] : world.placesOfPhotos()) EXPECT_EQ(place, 100) << name;
    world.expectSettled();
    for (const fs::path& drive : {world.driveA, world.driveB}) {
        const fs::path ledger = drive / "ledger" / "icloud-deletions";
        ASSERT_EQ(std::distance(fs::directory_iterator(ledger), fs::directory_iterator()), 1);
        std::set<std::string> files;
        for (const auto& f : fs::directory_iterator(fs::directory_iterator(ledger)->path()))
            files.insert(f.path().filename().string());
        EXPECT_EQ(files, (std::set<std::string>{"batch-0-outcome.json", "batch-0-pending.json", "batch-1-outcome.json",
                                                "batch-1-pending.json"}));
    }

    // Back from the drives: the same bytes, and the favourite comes back
    // hidden, a favourite, in its album.
    const auto restore = world.cleanup("restore");
    ASSERT_EQ(restore.code, 0) << world.errorText();
    EXPECT_EQ(restore.lines.back(), "restored: " + std::to_string(items) + " of " + std::to_string(items))
        << world.errorText();
    EXPECT_EQ(restoredDigests(world), world.digests);
    OpenedLibrary opened(world.library);
    FolderPhotoLibrary& photos = opened.library;
    const photos::FetchOptions& everything = opened.everything;
    const auto assets = photos.fetchAssets(everything);
    EXPECT_EQ(static_cast<int64_t>(assets.size()), items);
    int favourites = 0;
    for (const auto& asset : assets)
        if (asset.isFavorite && asset.isHidden) ++favourites;
    EXPECT_EQ(favourites, 1);
    ASSERT_EQ(photos.fetchAlbums().size(), 1u);
    EXPECT_EQ(photos.fetchAssetsInCollection(photos.fetchAlbums()[0].localIdentifier, everything).size(), 1u);
}

} // namespace
} // namespace pelorin
