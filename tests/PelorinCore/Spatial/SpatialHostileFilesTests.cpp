// What the spatial stores meet on a phone's disk after crashes and at the
// hands of other programs: temporary files of killed writes, a FIFO where a
// file should be, dates no log line can carry, and files that are valid JSON
// but far too many values to build.
#include "PelorinCore/Spatial/SpatialDraftStore.h"
#include "PelorinCore/Spatial/SpatialMemoryStore.h"
#include "PelorinCore/Spatial/SpatialRoomStore.h"
#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystemError.h"
#include "SpatialFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

// The same id as the scan from validScan(), so the memories added here belong to the room that the
// tests save.
constexpr std::string_view hostileRoom = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Has the full form of a temporary name, a prefix followed by a UUID. The sweep must recognise it,
// while `.pelorin-writer`, which merely begins alike, must stay.
const std::string leftover = ".pelorin-write-00000000-0000-4000-8000-000000000001";

void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Tells whether the failure is an E or a type derived from it. A null pointer, meaning that the
// call succeeded, gives false, and so does an exception of another type.
template <class E>
bool throws(std::exception_ptr failure) {
    try {
        // The null check is required: rethrowing a null exception_ptr is undefined behaviour.
        if (failure) std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

/// One normal call of a store and the folder its writes go to.
struct Writer {
    const char* name;
    fs::path folder;
    // Has to be repeatable, as the sweep test calls it three times for each writer.
    std::function<void()> write;
};

} // namespace

class SpatialHostileFiles : public ::testing::Test {
protected:
    SpatialHostileFiles() { std::ofstream(source, std::ios::binary) << std::string(4096, 'p'); }

    // Each entry names the folder where that store puts its temporary files, which is where the
    // test plants the leftover. The scan is copied into the lambdas because they outlive this
    // call; the stores are reached through `this` and live as long as the fixture.
    std::vector<Writer> writers() {
        const SpatialRoomScan scan = test::validScan();
        return {
            {"room save", rooms.folder(), [=, this] { rooms.save(scan); }},
            {"draft save", drafts.directory(),
             [=, this] { drafts.save(SpatialScanDraft(scan.id, scan.name, scan.views, std::nullopt, false)); }},
            {"memory add", rooms.memories().root() / hostileRoom / "view-1",
             [this] {
                 SpatialMemoryStore memories = rooms.memories();
                 memories.add(source, hostileRoom, "view-1", Date(1));
             }},
            {"log append", log.file().parent_path(),
             [this] { log.append({Date(1), std::string(hostileRoom), "stage", "detail"}); }},
        };
    }

    // Must stay the first member: members are initialised in order of declaration, and the ones
    // below call dir.path().
    test::TempDir dir;
    fs::path source = dir.path() / "source.jpg";
    SpatialRoomStore rooms{test::systemFiles(), test::systemIdentifiers(), dir.path() / "Rooms"};
    SpatialDraftStore drafts{test::systemFiles(), test::systemIdentifiers(), dir.path() / "Drafts"};
    SpatialVerifyLog log{test::systemFiles(), test::systemIdentifiers(), dir.path() / "Logs" / "verify.jsonl"};
};

TEST_F(SpatialHostileFiles, TheNextWriteSweepsWhatKilledWritesLeftButNotAWriteUnderWay) {
    for (const Writer& writer : writers()) {
        SCOPED_TRACE(writer.name);
        writer.write();  // makes the folder
        // 8 MiB left by a write killed half-way, beside files that are not ours.
        writeBytes(writer.folder / leftover, std::string(8 << 20, 'h'));
        // Neither this file nor the next has a temporary name, so a sweep that matched too loosely
        // would be caught by the last two checks.
        writeBytes(writer.folder / "notes.txt", "mine");
        writeBytes(writer.folder / ".pelorin-writer", "not a temporary name");
        {
            // Another writer of ours in the middle of its write holds the
            // folder: its temporary file must survive.
            const int held = ::open(writer.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            // flock() ties a lock to the open file, not to the process, so this descriptor can
            // play a second writer within one process. A shared lock admits other shared locks but
            // keeps out an exclusive one.
            ASSERT_EQ(::flock(held, LOCK_SH | LOCK_NB), 0);
            // The write itself must succeed while the lock is held; just the sweep has to be left
            // out.
            writer.write();
            EXPECT_TRUE(fs::exists(writer.folder / leftover)) << "swept from under a running write";
            ::close(held);
        }
        // The lock went with the closed descriptor, so this write is free to sweep.
        writer.write();
        EXPECT_FALSE(fs::exists(writer.folder / leftover));
        EXPECT_TRUE(fs::exists(writer.folder / "notes.txt"));
        EXPECT_TRUE(fs::exists(writer.folder / ".pelorin-writer"));
    }
}

TEST_F(SpatialHostileFiles, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
    const SpatialRoomScan scan = test::validScan();
    // mkfifo() does not create parent folders, and no store has written anything yet in this test.
    fs::create_directories(rooms.folder());
    fs::create_directories(drafts.directory());
    fs::create_directories(log.file().parent_path());
    const fs::path fifoSource = dir.path() / "fifo.jpg";
    const struct {
        const char* name;
        fs::path fifo;
        std::function<void()> call;
        // The expected type depends on the store: rooms, drafts and memories answer with a
        // SpatialScanError, the log with a FileSystemError.
        std::function<bool(std::exception_ptr)> expected;
    } cases[] = {
        {"room load", rooms.file(scan.id), [&] { rooms.load(scan.id); }, throws<SpatialScanError>},
        {"draft load", drafts.directory() / SpatialDraftStore::fileName, [&] { drafts.load(); },
         throws<SpatialScanError>},
        {"draft retire", drafts.directory() / SpatialDraftStore::fileName, [&] { drafts.retire(scan.id); },
         throws<SpatialScanError>},
        {"log read", log.file(), [&] { log.read(); }, throws<FileSystemError>},
        {"log append", log.file(), [&] { log.append({Date(1), "R", "s", "d"}); }, throws<FileSystemError>},
        {"memory add of a FIFO", fifoSource,
         [&] {
             SpatialMemoryStore memories = rooms.memories();
             memories.add(fifoSource, hostileRoom, "view-1", Date(1));
         },
         throws<SpatialScanError>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mkfifo() fails if the name exists, and several cases share a path. Removing a file that
        // is not there is no error.
        fs::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        // A plain open of a FIFO waits for the other end, so the call runs on its own thread. The
        // async policy is needed: a deferred call would not start, and wait_for() would not report
        // it as ready. The exception comes back as a value, null if nothing was thrown.
        auto outcome = std::async(std::launch::async, [&]() -> std::exception_ptr {
            try {
                c.call();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
        if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked on the FIFO";
            // Both ends at once: frees an open waiting for either.
            const int both = ::open(c.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            // The thread must finish before the next case, since it uses `c` by reference.
            outcome.wait();
            ::close(both);
            continue;
        }
        EXPECT_TRUE(c.expected(outcome.get()));
        // A refusal must not delete the FIFO or replace it with a regular file.
        EXPECT_TRUE(fs::exists(c.fifo)) << "left in place";
        fs::remove(c.fifo);
    }
}

TEST_F(SpatialHostileFiles, LogDatesOutsideTheYears1To9999AreRefusedAndTheLogStaysReadable) {
    const SpatialVerifyEvent first{test::at("2024-05-06T07:08:09Z"), "R", "first", "d"};
    log.append(first);
    // The whole file is kept for comparison, so even a partly written line would show.
    const std::string before = test::readFile(log.file());
    const double firstSecond = -62'135'596'800;   // 0001-01-01T00:00:00Z
    const double lastSecond = 253'402'300'799;    // 9999-12-31T23:59:59Z
    // Covers values that are no number, values far too large for any calendar, and the nearest
    // misses. lastSecond + 1 is the first second of year 10000. firstSecond - 0.5 lies before year
    // 1, but cutting its fraction towards zero would give firstSecond and let it in.
    for (const double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1e300, -1e300, 1e12, -1e12,
                                 lastSecond + 1, firstSecond - 0.5}) {
        SCOPED_TRACE(seconds);
        EXPECT_THROW(log.append({Date(seconds), "R", "bad", "d"}), EncodingError);
        EXPECT_EQ(test::readFile(log.file()), before) << "nothing written";
    }
    const std::vector<SpatialVerifyEvent> ends{{Date(firstSecond), "R", "first second", "d"},
                                                {Date(lastSecond), "R", "last second", "d"}};
    for (const SpatialVerifyEvent& event : ends) log.append(event);
    const auto read = log.read();
    ASSERT_EQ(read.size(), 3u);
    // Events come back in the order they were appended, not by date: the one from 2024 stays ahead
    // of the one from year 1.
    EXPECT_EQ(read[0], first);
    EXPECT_EQ(read[1], ends[0]);
    EXPECT_EQ(read[2], ends[1]);
    // Fractions are dropped, so the last whole second's fraction still fits.
    log.append({Date(lastSecond + 0.9), "R", "last fraction", "d"});
    // Rounding to the nearest second would have moved this date into year 10000.
    EXPECT_EQ(log.read().back().at, Date(lastSecond));
}

TEST_F(SpatialHostileFiles, FilesOfManySmallValuesAreRefusedBeforeTheyAreBuilt) {
    const SpatialRoomScan scan = test::validScan();
    const SpatialScanDraft draft(scan.id, scan.name, scan.views, scan.worldMap, true);
    // Valid files with one key more, which readers ignore: a few hundred
    // values read, a million are refused.
    const auto padded = [](std::string file, std::size_t values) {
        // Builds `,"pad":[{},{}]` for two values, which is 3 * values + 8 characters. A million
        // values take about 3 MB, far below the 64 MiB limit on file size, so it is the number of
        // values that gets the file refused.
        std::string pad = ",\"pad\":[";
        for (std::size_t i = 0; i < values; ++i) pad += i == 0 ? "{}" : ",{}";
        file.insert(file.size() - 1, pad + "]");
        return file;
    };
    const std::string line = SpatialVerifyLog::line({Date(1), "R", "s", "d"});
    for (const std::size_t values : {std::size_t(300), std::size_t(1'000'000)}) {
        SCOPED_TRACE(values);
        // 1000 merely separates the two sizes tried here; it is not the readers' limit.
        const auto expected = values < 1000 ? test::ReadOutcome::ok : test::ReadOutcome::readerError;
        EXPECT_STREQ(test::describe(test::outcomeOf([&] { SpatialRoomScan::decode(padded(scan.encoded(), values)); })),
                     test::describe(expected));
        EXPECT_STREQ(test::describe(test::outcomeOf([&] { SpatialScanDraft::decode(padded(draft.encoded(), values)); })),
                     test::describe(expected));
        // The log's line ends in a newline. It is taken off so that the padding lands before the
        // closing brace, then put back. The file is replaced, so the log holds this one line.
        writeBytes(log.file(), padded(line.substr(0, line.size() - 1), values) + "\n");
        EXPECT_STREQ(test::describe(test::outcomeOf([&] { log.read(); })), test::describe(expected));
    }
}
