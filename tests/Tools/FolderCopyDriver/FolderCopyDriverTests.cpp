// The folder-copy driver run as the separate process it is, killed outright
// at seeded moments (while it scans, copies or re-checks) and resumed: each
// resume must end finished, files verified before a kill keep their inode
// (they are never copied again), and no temporary file may be left.

#include "DriverProcess.h"
#include "LibraryFixture.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "Platform/Files/TemporaryNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace pelorin {
namespace {

// Builds a small photo library in a temporary directory and reads the driver's progress back from
// the catalog it leaves in the copy. The test starts the driver up to a random point, stops it,
// and records the inodes of the files verified so far. The next run uses the same library and
// copy, so state carries over only through the disk. A last undisturbed run is then compared with
// those records.
class FolderCopyDriverEndToEnd : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from it, in declaration order.
    test::TempDir dir;
    fs::path library = dir.path() / "Pictures";
    fs::path copy = dir.path() / "Copy";
    fs::path errors = dir.path() / "driver-errors.txt";

    std::string errorText() const {
        std::ifstream in(errors);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> arguments() const { return {"--library", library.string(), "--copy", copy.string()}; }

    void generateLibrary(int photos) {
        for (int i = 0; i < photos; ++i) {
            test::PhotoMetadata m;
            // Days cycle through 01 to 28, valid in any month: i = 8 gives "09", i = 9 gives "10"
            // and i = 28 is back at "01".
            m.dateTimeOriginal =
                "2023:05:" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + " 10:00:00";
            test::writeJPEG(library / "2023-05" / ("IMG_" + std::to_string(1000 + i) + ".JPG"), m);
        }
        test::writeJPEG(library / "2023-05" / "LIVE_1.JPG");
        ASSERT_TRUE(test::writeQuickTimeMovie(library / "2023-05" / "LIVE_1.MOV"));
        test::writeJPEG(library / "Scans" / "SCAN_1.JPG");
    }

    /// The inode of every stored file of every verified item.
    std::map<std::string, ino_t> verifiedInodes() {
        std::map<std::string, ino_t> inodes;
        // A run killed early may not have created the catalog yet, which counts as nothing
        // verified.
        if (!fs::exists(copy / ".pelorin" / "catalog.sqlite")) return inodes;
        Catalog catalog(test::systemFiles(), copy / ".pelorin" / "catalog.sqlite");
        const auto states = catalog.db().read([](SQLiteDatabase& db) {
            std::map<std::string, std::string> out;
            auto s = db.prepare("SELECT assetID, state FROM exportJob");
            while (s.step()) out[s.text(0)] = s.text(1);
            return out;
        });
        for (const auto& [id, state] : states) {
            if (state != "verified") continue;
            const auto record = catalog.asset(id);
            if (!record) continue;
            for (const auto& r : record->resources) {
                struct stat st {};
                // A resource with no path or no file on disk gets no entry, so a file lost after
                // verification shows up as a missing key in the final comparison.
                if (r.relativePath && ::stat((copy / *r.relativePath).c_str(), &st) == 0)
                    inodes[*r.relativePath] = st.st_ino;
            }
        }
        return inodes;
    }
};

TEST_F(FolderCopyDriverEndToEnd, RunsKilledAtRandomMomentsResumeWithoutCopyingTwice) {
    const char* given = std::getenv("PELORIN_TEST_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::cout << "seed " << seed << " (PELORIN_TEST_SEED=" << seed << " repeats this run)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    // A failed ASSERT inside the helper only returns from the helper; this wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(generateLibrary(40));

    std::map<std::string, ino_t> kept;
    int kills = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        DriverProcess driver(arguments(), errors, PELORIN_FOLDER_COPY_DRIVER);
        // Some reports in (0: during the scan), then up to 60 ms more, so a
        // kill may hit the scan, a copy, a catalog write or the re-check.
        const int reports = std::uniform_int_distribution<int>(0, 30)(random);
        bool ended = false;
        // Only "downloading" lines count towards the target; other output is read and passed over.
        // With a target of 0 nothing is read, and an end of output means the run finished first.
        for (int seen = 0; seen < reports;) {
            const auto line = driver.nextLine();
            if (!line) {
                ended = true;
                break;
            }
            if (line->starts_with("downloading")) ++seen;
        }
        if (!ended) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random)));
            driver.signal(SIGKILL);
        }
        const int code = driver.finish();
        // The driver may exit by itself during the sleep, so the exit code, not the sending of the
        // signal, decides whether this run counts as killed. A run that was not killed must have
        // succeeded.
        if (code == -SIGKILL) {
            ++kills;
        } else {
            EXPECT_EQ(code, 0) << errorText();
        }
        // try_emplace keeps the first inode seen for a path. If run 1 leaves inode 50 and run 2
        // replaces it with 51, 50 stays and the final check fails.
        for (const auto& [path, inode] : verifiedInodes()) kept.try_emplace(path, inode);
    }
    std::cout << kills << " runs killed, " << kept.size() << " files verified before the end" << std::endl;

    DriverProcess last(arguments(), errors, PELORIN_FOLDER_COPY_DRIVER);
    EXPECT_EQ(last.finish(), 0) << errorText();
    ASSERT_FALSE(last.lines().empty());
    EXPECT_EQ(last.lines().back(), "outcome: finished");

    const auto now = verifiedInodes();
    for (const auto& [path, inode] : kept) {
        // Checked first because at() throws for a missing path.
        ASSERT_TRUE(now.count(path)) << path;
        EXPECT_EQ(now.at(path), inode) << path << " was copied again";
    }
    // An unchanged inode says nothing about content, so the stored files are hashed again and
    // compared with the catalog.
    Catalog catalog(test::systemFiles(), copy / ".pelorin" / "catalog.sqlite");
    for (const auto& record : catalog.allAssets(true))
        for (const auto& r : record.resources)
            EXPECT_EQ(PhotoKitSource::sha256(test::systemFiles(), copy / *r.relativePath).sha256, r.sha256);
    for (const auto& entry : fs::recursive_directory_iterator(copy))
        EXPECT_FALSE(TemporaryNames::isTemporary(entry.path().filename().string())) << entry.path();
}

} // namespace
} // namespace pelorin
