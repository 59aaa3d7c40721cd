// Drives, hubs and older backups built to do harm: links, FIFOs, sparse giants
// and planted SQL where our files should be. Each is refused with a sentence
// that names the drive, hub or older backup and what is wrong with it; nothing
// outside the drive, the hub and its staging folder is written, removed or
// reached through a link (the recording file layer sees every call); and no
// refusal waits long enough to keep the program from quitting.

#include "ArchiveTestSupport.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Time/WallClock.h"
#include "RecordingFileSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelorin {
namespace {

class HostileInputTest : public ::testing::Test {
public:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::RecordingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    fs::path root = volumes.mountPoint("A");
    fs::path hubFolder = root / "home" / "Library Hub";
    fs::path outside = root / "outside";
    ScriptedWallClock clock;

    void SetUp() override {
        fs::create_directories(hubFolder.parent_path());
        fs::create_directories(outside / "pelorin-precious");
        std::ofstream(outside / "pelorin-precious.jpg") << "keep me";
    }

    /// A registered drive named `name`, its catalog with our schema.
    fs::path addDrive(StorageHub& hub, const std::string& name) {
        const fs::path folder = root / "Drives" / name;
        fs::create_directories(folder);
        hub.addDestination(folder, name);
        return folder;
    }

    /// An older single-folder backup whose catalog has our schema and no items.
    fs::path olderBackup(const std::string& name) {
        const fs::path folder = root / "Old" / name;
        fs::create_directories(folder / ".pelorin");
        Catalog(test::systemFiles(), folder / StorageHub::legacyCatalogPath);
        return folder;
    }
};

/// What became of a call that was asked to stop part way: it ended with the
/// cancellation, which is what quitting the program needs.
constexpr const char* kStoppedWhenAsked = "(stopped when asked)";

/// Runs `call` on a thread of its own and returns the sentence it was refused
/// with (empty when it was not). A call still running after 2 s is asked to
/// stop, as quitting the program asks its workers; it may then still finish
/// or end with the cancellation, but one still running 10 s later would keep
/// the program from quitting, and ends the test run. The margin is for the
/// refusals whose work is bounded but large: reading a record of 65 MiB to
/// refuse it takes well under a second alone, several on a sanitized build
/// sharing its cores with other tests.
std::string refusalOrStop(const std::function<void(std::stop_token)>& call) {
    std::stop_source stop;
    std::promise<std::string> result;
    std::future<std::string> done = result.get_future();
    std::thread worker([&] {
        try {
            call(stop.get_token());
            result.set_value("");
        } catch (const CancellationError&) {
            result.set_value(kStoppedWhenAsked);
        } catch (const std::exception& e) {
            result.set_value(e.what());
        }
    });
    if (done.wait_for(2s) != std::future_status::ready) {
        stop.request_stop();
        if (done.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not end within 10 s of being asked to stop";
            std::_Exit(1);
        }
    }
    worker.join();
    return done.get();
}

TEST_F(HostileInputTest, EveryHostileInputIsRefusedByNameWithoutHarmOrWaiting) {
    Calendar calendar = Calendar::gregorianUTC();
    struct Case {
        const char* label;
        /// Builds the hostile input; returns the folders the call may write in
        /// besides the hub.
        std::function<std::vector<fs::path>(HostileInputTest&)> build;
        std::function<void(HostileInputTest&, std::stop_token)> call;
        std::string sentence;
    };
    const auto adopt = [&](const std::string& name) {
        return [name, &calendar](HostileInputTest& t, std::stop_token stop) {
            StorageHub hub(t.hubFolder, t.access);
            hub.importLegacyBackup(t.root / "Old" / name, name, calendar, t.clock, nullptr, stop);
        };
    };
    const auto older = [](const std::string& name, std::function<void(const fs::path& catalog)> spoil) {
        return [name, spoil](HostileInputTest& t) {
            const fs::path folder = t.olderBackup(name);
            spoil(folder / StorageHub::legacyCatalogPath);
            return std::vector<fs::path>{folder};
        };
    };
    const auto openDrive = [](const std::string& name) {
        return [name](HostileInputTest& t, std::stop_token) {
            StorageHub hub(t.hubFolder, t.access);
            for (const StorageLocation& location : hub.destinations())
                if (location.name == name) hub.destinationChunks(location.root.identity.destinationID);
        };
    };
    const auto drive = [](const std::string& name, std::function<void(const fs::path& folder)> spoil) {
        return [name, spoil](HostileInputTest& t) {
            fs::path folder;
            {
                StorageHub hub(t.hubFolder, t.access);
                folder = t.addDrive(hub, name);
            }
            spoil(folder);
            return std::vector<fs::path>{folder};
        };
    };
    const auto hubWith = [](std::function<void(const fs::path& hub)> spoil) {
        return [spoil](HostileInputTest& t) {
            fs::create_directories(t.hubFolder);
            spoil(t.hubFolder);
            return std::vector<fs::path>{};
        };
    };
    const auto fifo = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto sql = [](const std::string& text) {
        return [text](const fs::path& catalog) {
            SQLiteDatabase raw(catalog, SQLiteDatabase::Options{.untrustedFile = false});
            raw.execute(text);
        };
    };
    const std::string notRecognised = "its catalog has tables this version of Pelorin Photos does not recognise";
    const std::string notPlain = "its catalog, or a file beside it, is not a plain file";

    const Case cases[] = {
        {"older catalog whose item table is a view that never ends",
         older("Endless", sql("DROP TABLE asset; CREATE VIEW asset AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
                              "SELECT n + 1 FROM r) SELECT printf('%020d', n) AS id, NULL AS creationDate, "
                              "zeroblob(1000000) AS record FROM r")),
         adopt("Endless"), "The older backup in “" + (root / "Old/Endless").string() + "” can't be adopted: " +
                               notRecognised},
        {"older catalog that is a FIFO", older("Fifo", fifo), adopt("Fifo"),
         "The older backup in “" + (root / "Old/Fifo").string() + "” can't be adopted: " + notPlain},
        {"older catalog whose log is a FIFO",
         older("Fifo log", [&](const fs::path& catalog) { fifo(catalog.string() + "-wal"); }), adopt("Fifo log"),
         "The older backup in “" + (root / "Old/Fifo log").string() + "” can't be adopted: " + notPlain},
        {"older catalog of 3 GB, nearly all holes",
         older("Giant", [](const fs::path& catalog) { fs::resize_file(catalog, std::uintmax_t(3) << 30); }),
         adopt("Giant"),
         "The older backup in “" + (root / "Old/Giant").string() +
             "” can't be adopted: its catalog is far larger than any catalog Pelorin Photos writes"},
        {"hub whose staging folder links outside",
         hubWith([this](const fs::path& hub) { fs::create_directory_symlink(outside, hub / "staging"); }),
         [](HostileInputTest& t, std::stop_token) { StorageHub hub(t.hubFolder, t.access); },
         "The library index in “" + hubFolder.string() +
             "” can't be used: its “staging” folder is a link or not a folder, and is never followed."},
        {"hub whose thumbnails folder links outside",
         hubWith([this](const fs::path& hub) { fs::create_directory_symlink(outside, hub / "thumbnails"); }),
         [](HostileInputTest& t, std::stop_token) { StorageHub hub(t.hubFolder, t.access); },
         "The library index in “" + hubFolder.string() +
             "” can't be used: its “thumbnails” folder is a link or not a folder, and is never followed."},
        {"drive whose catalog folder links outside",
         drive("Linked",
               [this](const fs::path& folder) {
                   fs::remove_all(folder / ".pelorin");
                   fs::create_directory_symlink(outside, folder / ".pelorin");
               }),
         openDrive("Linked"), "The backup on “Linked” can't be used: " + notPlain + ". Nothing on it was changed."},
        {"drive whose catalog log is a FIFO",
         drive("Fifo drive",
               [&](const fs::path& folder) {
                   fs::remove(folder / ".pelorin/archive.sqlite-shm");
                   fifo(folder / ".pelorin/archive.sqlite-wal");
               }),
         openDrive("Fifo drive"),
         "The backup on “Fifo drive” can't be used: " + notPlain + ". Nothing on it was changed."},
        {"drive whose catalog holds a 65 MiB chunk record",
         drive("Bloated",
               [&](const fs::path& folder) {
                   sql("INSERT INTO backupChunk (id, record) VALUES ('X', '\"' || hex(zeroblob(34078720)) || '\"')")(
                       folder / StorageHub::archiveCatalogPath);
               }),
         openDrive("Bloated"),
         "The backup on “Bloated” can't be used: a backup record in its catalog takes 65.1 MiB, more than the "
         "64 MiB Pelorin Photos reads. Nothing on it was changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(hubFolder);
        std::vector<fs::path> allowed = c.build(*this);
        allowed.push_back(hubFolder);
        files.clear();

        const std::string sentence = refusalOrStop([&](std::stop_token stop) { c.call(*this, stop); });
        if (sentence != kStoppedWhenAsked) {
            EXPECT_EQ(sentence.substr(0, c.sentence.size()), c.sentence);
        }

        for (const auto& stray : files.strayCalls(allowed))
            ADD_FAILURE() << stray.operation << " " << stray.path
                          << (stray.reached.empty() ? "" : " reaching " + stray.reached);
        EXPECT_EQ(test::namesIn(outside), (std::vector<std::string>{"pelorin-precious", "pelorin-precious.jpg"}));
        if (fs::is_directory(fs::symlink_status(hubFolder / "staging"))) {
            // No copy of the giant was left behind, nor any other.
            EXPECT_TRUE(test::namesIn(hubFolder / "staging").empty());
        }
    }
}

// A statement over outside input ends on a requested stop, whatever it does.
TEST(HostileStatement, AQueryThatNeverEndsStopsWhenAsked) {
    SQLiteDatabase db(":memory:");
    std::stop_source stop;
    db.cancelWhen(stop.get_token());
    auto endless = db.prepare("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r");
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(endless.step(), CancellationError);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

} // namespace
} // namespace pelorin
