// The backup driver run as the separate process it is: a generated folder
// library of three months (live photos, edits with their recipes, RAW with
// JPEG, a video, undated scans) backed up through runs that are killed
// outright at seeded moments or paused by a signal, then resumed to the end.
// Afterwards the drive must hold the user's own bytes for every resource, its
// catalog and manifests must describe exactly the files it holds, and no
// temporary file may be left on the drive or in the hub's staging folder.

#include "DriverProcess.h"
#include "LibraryFixture.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCatalog/Execution/ChunkSidecars.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "Platform/Files/FolderBookmarks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// Watches one folder for new names, so a test can kill a run the moment it
/// starts writing a given file.
class CreationWatch {
public:
    explicit CreationWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0)
            throw std::runtime_error("inotify on " + folder.string());
    }
    ~CreationWatch() { ::close(fd_); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    /// Waits up to a minute for a name that `wanted` accepts; true when one came.
    bool waitFor(const std::function<bool(const std::string&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        alignas(inotify_event) char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && wanted(event->name)) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackupDriverEndToEnd : public ::testing::Test {
protected:
    test::TempDir home;
    fs::path library = home.path() / "Pictures";
    fs::path drive = home.path() / "Backup Drive";
    fs::path hubFolder = home.path() / "Library Hub";
    fs::path errors = home.path() / "stderr.txt";
    /// SHA-256 of every file the library should have stored, by file name.
    std::map<std::string, std::string> sourceDigests;

    void SetUp() override { fs::create_directories(drive); }

    /// `photos` plain photos in each of May, June and July 2023, each month
    /// with a live photo, an edit with its recipe and a RAW with its JPEG,
    /// plus a video and four undated scans: 14 + 3 × `photos` items.
    void generateLibrary(int photos) {
        const auto dated = [](int month, int day) {
            test::PhotoMetadata m;
            m.dateTimeOriginal = "2023:0" + std::to_string(month) + ":" + (day < 10 ? "0" : "") +
                                 std::to_string(day) + " 10:00:00";
            return m;
        };
        for (int month = 5; month <= 7; ++month) {
            const fs::path folder = library / ("2023-0" + std::to_string(month));
            const std::string n = std::to_string(month);
            for (int i = 0; i < photos; ++i)
                test::writeJPEG(folder / ("IMG_" + n + "0" + (i < 10 ? "0" : "") + std::to_string(i) + ".JPG"),
                                dated(month, 2 + i));
            // A live photo: a still and a movie of one base name.
            test::writeJPEG(folder / ("LIVE_" + n + ".JPG"), dated(month, 20));
            ASSERT_TRUE(test::writeQuickTimeMovie(folder / ("LIVE_" + n + ".MOV")));
            // An edit: the original, the edited version and its recipe.
            test::writeJPEG(folder / ("IMG_" + n + "900.JPG"), dated(month, 21));
            test::writeJPEG(folder / ("IMG_E" + n + "900.JPG"), dated(month, 21));
            test::writeFile(folder / ("IMG_" + n + "900.AAE"),
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>adjustmentFormatVersion</key>"
                            "<integer>1</integer><key>month</key><integer>" + n + "</integer></dict></plist>\n");
            // RAW plus JPEG.
            test::writeJPEG(folder / ("RAW_" + n + ".JPG"), dated(month, 22));
            test::writeDng(folder / ("RAW_" + n + ".DNG"));
        }
        ASSERT_TRUE(test::writeQuickTimeMovie(library / "2023-07" / "CLIP_7.MOV"));  // dated 2023-07-14
        for (int i = 1; i <= 4; ++i) test::writeJPEG(library / "Scans" / ("SCAN_" + std::to_string(i) + ".JPG"));
        for (const auto& entry : fs::recursive_directory_iterator(library))
            if (entry.is_regular_file()) sourceDigests[entry.path().filename().string()] = crypto::sha256HexOfFile(entry.path());
    }

    /// Adds `mebibytes` MiB of rows to the SQLite database `file`.
    static void growDatabase(const fs::path& file, int mebibytes) {
        SQLiteDatabase::Options o;
        o.create = false;
        o.untrustedFile = false;
        SQLiteDatabase db(file, o);
        db.execute("CREATE TABLE IF NOT EXISTS testFiller (bytes BLOB)");
        SQLiteTransaction tx(db);
        auto insert = db.prepare("INSERT INTO testFiller VALUES (randomblob(1048576))");
        for (int i = 0; i < mebibytes; ++i) {
            insert.run();
            insert.reset();
        }
        tx.commit();
    }

    std::vector<std::string> arguments() const {
        return {"--library", library.string(), "--destination", drive.string(), "--hub", hubFolder.string(),
                "--name", "Backup Drive"};
    }

    /// Runs the driver and kills it the moment a name that `wanted` accepts
    /// appears in `folder`; whether that happened before the run ended.
    bool killWhenCreated(const fs::path& folder, const std::function<bool(const std::string&)>& wanted) {
        CreationWatch watch(folder);
        DriverProcess driver(arguments(), errors);
        // Its output is read on another thread, so a full pipe never holds it up.
        std::thread drain([&] {
            while (driver.nextLine()) {
            }
        });
        const bool seen = watch.waitFor(wanted);
        driver.signal(SIGKILL);
        drain.join();
        return seen && driver.finish() == -SIGKILL;
    }

    /// Names of `folder` that `wanted` accepts.
    static std::vector<std::string> namesIn(const fs::path& folder,
                                            const std::function<bool(const std::string&)>& wanted) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (wanted(entry.path().filename().string())) names.push_back(entry.path().filename().string());
        return names;
    }

    /// Runs the driver to its end; its exit code.
    int runToEnd(std::vector<std::string>* lines = nullptr) {
        DriverProcess driver(arguments(), errors);
        const int code = driver.finish();
        if (lines) *lines = driver.lines();
        return code;
    }

    static bool isCopyingLine(const std::string& line) { return line.starts_with("progress: copying "); }

    /// The plans of the hub catalog.
    std::vector<BackupPlan> plans() {
        return Catalog(test::systemFiles(), hubFolder / "hub.sqlite").backupPlans();
    }

    /// What a complete backup leaves: one complete plan, nothing in staging,
    /// the user's bytes for every file of the library, and a drive whose
    /// catalog and manifests account for every file on it.
    void expectCompleteBackup() {
        // Nothing of ours left in staging (looked at before a hub opens it,
        // which would sweep it).
        ASSERT_TRUE(fs::is_directory(hubFolder / "staging"));
        for (const auto& entry : fs::recursive_directory_iterator(hubFolder / "staging"))
            ADD_FAILURE() << "left in staging: " << entry.path();

        // One plan, resumed to complete rather than replaced.
        const std::vector<BackupPlan> stored = plans();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.front().state, BackupPlan::State::complete);
        std::set<UUID> slotChunks;
        for (const BackupPlan::Slot& slot : stored.front().slots) {
            EXPECT_EQ(slot.state, BackupPlan::Slot::State::complete) << slot.title;
            if (slot.chunkID) slotChunks.insert(*slot.chunkID);
        }
        EXPECT_EQ(slotChunks.size(), 4u);  // three months and the undated scans

        FolderBookmarks folders;
        const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
        StorageHub hub(hubFolder, access);
        ASSERT_EQ(hub.destinations().size(), 1u);
        const OpenedArchive opened = hub.openArchive(hub.destinations().front().root.identity.destinationID);

        // What the drive's catalog and manifests account for, and what it stores.
        std::set<std::string> accounted{ArchiveRoot::markerName};
        std::set<std::string> storedNames;
        for (const BackupChunk& chunk : opened.catalog->chunks()) {
            ASSERT_EQ(chunk.state(), BackupChunk::State::complete) << chunk.name();
            EXPECT_TRUE(slotChunks.contains(chunk.id())) << chunk.name();
            const std::string manifest = ArchiveExecution::manifestPath(chunk.id(), chunk.revision());
            accounted.insert(manifest);
            EXPECT_EQ(ArchiveExecution::loadChunk(
                          opened.location.root, chunk.id(), chunk.revision(),
                          BackupChunk::maximumManifestBytes(static_cast<int64_t>(chunk.members().size())), access, {}),
                      chunk)
                << manifest;
            for (const auto& [id, receipt] : chunk.receipts()) {
                for (const ResourceFile& resource : receipt.resources) {
                    ASSERT_TRUE(resource.relativePath && resource.sha256) << id;
                    accounted.insert(*resource.relativePath);
                    storedNames.insert(resource.originalFilename);
                    EXPECT_EQ(crypto::sha256HexOfFile(drive / *resource.relativePath), *resource.sha256)
                        << *resource.relativePath;
                    ASSERT_TRUE(sourceDigests.contains(resource.originalFilename)) << resource.originalFilename;
                    EXPECT_EQ(*resource.sha256, sourceDigests.at(resource.originalFilename))
                        << resource.originalFilename;
                }
            }
            ASSERT_TRUE(chunk.metadataSnapshot()) << chunk.name();
            accounted.insert(chunk.metadataSnapshot()->relativePath());
            ArchiveWriter reader(opened.location.root, true, access);
            const ChunkSourceMetadata snapshot = ChunkSidecarWriter::load(chunk, reader);
            ASSERT_TRUE(snapshot.assets) << chunk.name();
            for (const ChunkAssetSidecar& sidecar : *snapshot.assets) {
                accounted.insert(sidecar.json.relativePath());
                accounted.insert(sidecar.xmp.relativePath());
            }
        }
        // Every file of the library, each item once: nothing missing, nothing twice.
        std::set<std::string> sourceNames;
        for (const auto& [name, digest] : sourceDigests) sourceNames.insert(name);
        EXPECT_EQ(storedNames, sourceNames);

        // Every file on the drive is one the catalog accounts for; no
        // temporary file and no leftover of a killed run.
        for (const auto& entry : fs::recursive_directory_iterator(drive)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), drive).string();
            if (relative.starts_with(".pelorin/archive.sqlite")) continue;
            EXPECT_TRUE(accounted.contains(relative)) << "not accounted for: " << relative;
        }
    }
};

TEST_F(BackupDriverEndToEnd, RunsKilledAtRandomMomentsResumeToTheUsersOwnBytesWithNothingLeftOver) {
    const char* given = std::getenv("PELORIN_TEST_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::cout << "seed " << seed << " (PELORIN_TEST_SEED=" << seed << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(generateLibrary(15));

    // Killed during the registration, as soon as the drive's identity marker
    // is being written (where the disk is slow enough, its temporary file
    // stays in the drive's root).
    const auto isWriteTemporary = [](const std::string& name) { return name.starts_with(".pelorin-write-"); };
    ASSERT_TRUE(killWhenCreated(drive, isWriteTemporary)) << fileText(errors);
    // Killed while the photo database is copied into the hub's staging folder
    // (grown first, so the copy lasts): a partial copy as large as the database.
    const fs::path database = library / FolderPhotoLibrary::stateFolderName / "Photos.sqlite";
    ASSERT_TRUE(fs::exists(database));
    growDatabase(database, 64);
    const auto isPartial = [](const std::string& name) { return name.ends_with(".partial"); };
    ASSERT_TRUE(killWhenCreated(hubFolder / "staging", isPartial)) << fileText(errors);
    EXPECT_EQ(namesIn(hubFolder / "staging", isPartial).size(), 1u) << "killed after the copy";

    // Each kill lands a few copied resources into a run plus up to 40 ms,
    // so it may hit a copy, a manifest, a catalog write or a month's end.
    int kills = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DriverProcess driver(arguments(), errors);
        const int reports = std::uniform_int_distribution<int>(1, 8)(random);
        int seen = 0;
        bool ended = false;
        while (seen < reports) {
            const std::optional<std::string> line = driver.nextLine();
            if (!line) {
                ended = true;
                break;
            }
            if (isCopyingLine(*line)) ++seen;
        }
        if (ended) {
            // This run got to the end first; that leaves nothing to resume.
            EXPECT_EQ(driver.finish(), 0) << joined(driver.lines()) << fileText(errors);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random)));
        driver.signal(SIGKILL);
        const int code = driver.finish();
        if (code == -SIGKILL) ++kills;
        else EXPECT_EQ(code, 0) << joined(driver.lines()) << fileText(errors);
    }
    EXPECT_GE(kills, 1);

    std::vector<std::string> lines;
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    EXPECT_EQ(lines.back(), "outcome: complete");
    expectCompleteBackup();
}

TEST_F(BackupDriverEndToEnd, AnInterruptPausesTheRunAndTheNextRunResumesIt) {
    // Paused by Ctrl-C, resumed, paused again by SIGTERM, then resumed to the end.
    ASSERT_NO_FATAL_FAILURE(generateLibrary(5));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        DriverProcess driver(arguments(), errors);
        for (std::optional<std::string> line = driver.nextLine(); line && !isCopyingLine(*line);
             line = driver.nextLine()) {
        }
        driver.signal(signal);
        ASSERT_EQ(driver.finish(), 4) << joined(driver.lines()) << fileText(errors);
        EXPECT_EQ(driver.lines().back(), "outcome: paused");
        ASSERT_EQ(plans().size(), 1u);
        EXPECT_EQ(plans().front().state, BackupPlan::State::paused);
    }

    std::vector<std::string> lines;
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    EXPECT_EQ(lines.back(), "outcome: complete");
    expectCompleteBackup();

    // With everything stored, another run finds nothing to copy.
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    EXPECT_EQ(lines, std::vector<std::string>{"outcome: complete"});
    EXPECT_EQ(plans().size(), 1u);
}

TEST_F(BackupDriverEndToEnd, PhotosAddedOrEditedAfterACompleteRunAreBackedUpAndNothingElseIsRedone) {
    ASSERT_NO_FATAL_FAILURE(generateLibrary(2));
    std::vector<std::string> lines;
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    expectCompleteBackup();

    // Every file the first run stored, with its inode: a file written again
    // would be a new inode under the same name.
    const auto driveFiles = [&] {
        std::map<std::string, std::uint64_t> files;
        for (const auto& entry : fs::recursive_directory_iterator(drive)) {
            const std::string relative = fs::relative(entry.path(), drive).string();
            if (entry.is_regular_file() && !relative.starts_with(".pelorin/archive.sqlite"))
                files[relative] = test::inodeOf(entry.path());
        }
        return files;
    };
    const std::map<std::string, std::uint64_t> firstDay = driveFiles();

    // The next day two photos are added to June, and one of July is edited
    // in place (same name, same date, new bytes).
    for (const int day : {25, 26}) {
        test::PhotoMetadata taken;
        taken.dateTimeOriginal = "2023:06:" + std::to_string(day) + " 09:00:00";
        test::writeJPEG(library / "2023-06" / ("IMG_60" + std::to_string(day) + ".JPG"), taken);
    }
    test::PhotoMetadata edited;
    edited.dateTimeOriginal = "2023:07:02 10:00:00";
    edited.title = "Edited the next day";
    test::writeJPEG(library / "2023-07" / "IMG_7000.JPG", edited);
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    EXPECT_EQ(lines.back(), "outcome: complete");

    // A second plan of June and July alone, holding the new and the edited photos.
    std::vector<BackupPlan> stored = plans();
    ASSERT_EQ(stored.size(), 2u);
    const BackupPlan& secondDay =
        stored[0].createdAt() < stored[1].createdAt() ? stored[1] : stored[0];
    EXPECT_EQ(secondDay.state, BackupPlan::State::complete);
    ASSERT_EQ(secondDay.slots.size(), 2u);
    EXPECT_EQ(secondDay.slots[0].id, "2023-06");
    EXPECT_EQ(secondDay.slots[0].backedUpAssetCount, 2);
    EXPECT_EQ(secondDay.slots[1].id, "2023-07");
    EXPECT_EQ(secondDay.slots[1].backedUpAssetCount, 1);

    FolderBookmarks folders;
    const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    std::set<std::string> newNames;
    {
        StorageHub hub(hubFolder, access);
        const OpenedArchive opened = hub.openArchive(hub.destinations().front().root.identity.destinationID);
        for (const BackupPlan::Slot& slot : secondDay.slots) {
            ASSERT_TRUE(slot.chunkID);
            const std::optional<BackupChunk> chunk = opened.catalog->chunk(*slot.chunkID);
            ASSERT_TRUE(chunk);
            for (const auto& [id, receipt] : chunk->receipts())
                for (const ResourceFile& resource : receipt.resources) newNames.insert(resource.originalFilename);
        }
    }
    EXPECT_EQ(newNames, (std::set<std::string>{"IMG_6025.JPG", "IMG_6026.JPG", "IMG_7000.JPG"}));

    // Nothing of the first day was written again or removed.
    const std::map<std::string, std::uint64_t> secondDayFiles = driveFiles();
    for (const auto& [relative, inode] : firstDay) {
        const auto now = secondDayFiles.find(relative);
        ASSERT_NE(now, secondDayFiles.end()) << "gone: " << relative;
        EXPECT_EQ(now->second, inode) << "written again: " << relative;
    }

    // A third run finds nothing new and changes nothing.
    ASSERT_EQ(runToEnd(&lines), 0) << joined(lines) << fileText(errors);
    EXPECT_EQ(lines, std::vector<std::string>{"outcome: complete"});
    EXPECT_EQ(plans().size(), 2u);
    EXPECT_EQ(driveFiles(), secondDayFiles);
}

TEST(BackupDriverCommandLine, AMalformedCommandLineOrAnUnusableLibraryFailsWithItsReason) {
    test::TempDir home;
    const std::string hub = (home.path() / "hub").string();
    const std::string dest = home.path().string();
    const std::string missing = (home.path() / "no such library").string();
    const std::string noDrive = (home.path() / "no such drive").string();
    fs::create_directories(home.path() / "Pictures");
    const std::string pictures = (home.path() / "Pictures").string();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool runs;                  // gets as far as running (prints an outcome)
        std::string errorMentions;  // part of the sentence on standard error
    };
    const std::vector<Case> cases{
        {"no arguments", {}, false, "(--library) is missing."},
        {"no hub", {"--library", dest, "--destination", dest}, false, "(--hub) is missing."},
        {"a value missing", {"--library", dest, "--destination", dest, "--hub"}, false, "--hub needs a value"},
        {"twice", {"--library", dest, "--library", dest, "--destination", dest, "--hub", hub}, false, "twice"},
        {"unknown", {"--library", dest, "--destination", dest, "--hub", hub, "--fast", "yes"}, false, "--fast"},
        {"no library folder", {"--library", missing, "--destination", dest, "--hub", hub}, true, ""},
        // The sentence names the folder as the user gave it.
        {"no destination folder", {"--library", pictures, "--destination", noDrive, "--hub", hub}, true,
         "\"" + noDrive + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path errors = home.path() / "stderr.txt";
        DriverProcess driver(c.arguments, errors);
        EXPECT_EQ(driver.finish(), c.runs ? 1 : 2);
        const std::string err = fileText(errors);
        EXPECT_NE(err.find(c.errorMentions), std::string::npos) << err;
        if (c.runs) {
            EXPECT_EQ(driver.lines(), std::vector<std::string>{"outcome: failed"});
            EXPECT_FALSE(err.empty());
        } else {
            EXPECT_TRUE(driver.lines().empty()) << joined(driver.lines());
            EXPECT_NE(err.find("usage: pelorin_backup_driver"), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(hub)) << "a refused command line made the hub";
        }
    }
}

} // namespace
} // namespace pelorin
