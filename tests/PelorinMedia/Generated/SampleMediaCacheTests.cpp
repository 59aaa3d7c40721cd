/*
 * Exercises a folder cache that makes a generated JPEG on the first request for its name and
 * serves the file on disk afterwards. The failure and concurrency tests wrap the real file system
 * in FaultInjectingFileSystem, which fails a chosen call or lets a hook hold threads inside
 * create. That hook shares a mutex, a condition variable and flags with the test body, which has
 * to set open before joining the threads, or they sit out their ten-second wait.
 */
#include "PelorinMedia/Generated/SampleMediaCache.h"

#include "FaultInjectingFileSystem.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace pelorin {
namespace {

using test::FaultInjectingFileSystem;

// Size and default seed have to agree with expectedJpeg, which draws 64 by 48 pixels, and with the
// 92 that the tests pass to it.
SampleLibrary::Media thumbnail(const std::string& name, int64_t seed = 92) {
    return {"SAMPLE-0001", seed, SampleLibrary::Media::Kind::image(64), 64, 48, "image/jpeg", name};
}

std::vector<uint8_t> expectedJpeg(int64_t seed) {
    return *GeneratedPhoto::jpegData(seed, 64, 48, SampleMediaCache::jpegQuality, std::nullopt);
}

std::vector<uint8_t> bytesAt(const std::filesystem::path& path) {
    const std::string text = test::readFile(path);
    return {text.begin(), text.end()};
}

TEST(SampleMediaCache, MakesEachFileOnceWithTheSameBytesAsTheGenerator) {
    test::TempDir dir;
    std::vector<std::string> produced;
    SampleMediaCache cache(test::systemFiles(), test::systemIdentifiers(), dir.path() / "cache",
                           [&](const std::string& name) { produced.push_back(name); });
    const auto path = cache.file(thumbnail("a.jpg"));
    EXPECT_EQ(path, dir.path() / "cache" / "a.jpg");
    EXPECT_EQ(bytesAt(path), expectedJpeg(92));
    // The repeated request finds the file, so the counter and the list of produced names both stay
    // at one.
    EXPECT_EQ(cache.file(thumbnail("a.jpg")), path);
    EXPECT_EQ(cache.productions(), 1);
    EXPECT_EQ(produced, std::vector<std::string>{"a.jpg"});
    // A second cache over the same folder serves what is there.
    SampleMediaCache again(test::systemFiles(), test::systemIdentifiers(), dir.path() / "cache");
    again.file(thumbnail("a.jpg"));
    // The counter belongs to the cache object and not to the folder, so it starts at 0 here and
    // stays there.
    EXPECT_EQ(again.productions(), 0);
    EXPECT_EQ(test::namesIn(dir.path() / "cache"), std::vector<std::string>{"a.jpg"});
}

TEST(SampleMediaCache, AnEmptyFileCountsAsMissing) {
    test::TempDir dir;
    SampleMediaCache cache(test::systemFiles(), test::systemIdentifiers(), dir.path());
    // Opening for output and closing at once leaves a file of zero bytes under the requested name.
    std::ofstream(dir.path() / "empty.jpg").close();
    EXPECT_EQ(bytesAt(cache.file(thumbnail("empty.jpg"))), expectedJpeg(92));
    EXPECT_EQ(cache.productions(), 1);
}

TEST(SampleMediaCache, AFailedProductionLeavesNothingAndTheNextTryMakesIt) {
    struct Case {
        FaultInjectingFileSystem::Call call;
        int error;
    };
    for (const Case& c : {Case{FaultInjectingFileSystem::Call::write, ENOSPC},
                          Case{FaultInjectingFileSystem::Call::sync, EIO},
                          Case{FaultInjectingFileSystem::Call::link, EIO}}) {
        // A new folder for each case keeps one case's leftovers from being blamed on the next.
        test::TempDir dir;
        FaultInjectingFileSystem files(test::systemFiles());
        SampleMediaCache cache(files, test::systemIdentifiers(), dir.path());
        files.failCall(c.call, 1, c.error);
        EXPECT_THROW(cache.file(thumbnail("a.jpg")), FileSystemError) << FaultInjectingFileSystem::name(c.call);
        EXPECT_TRUE(test::namesIn(dir.path()).empty()) << FaultInjectingFileSystem::name(c.call);
        // Uses the same cache object again, so a failure must not stay remembered under the name.
        EXPECT_EQ(bytesAt(cache.file(thumbnail("a.jpg"))), expectedJpeg(92));
    }
}

TEST(SampleMediaCache, RefusesNamesOutsideItsFolder) {
    test::TempDir dir;
    SampleMediaCache cache(test::systemFiles(), test::systemIdentifiers(), dir.path() / "cache");
    for (const char* name : {"", "../a.jpg", "sub/a.jpg", ".hidden.jpg", ".."})
        EXPECT_THROW(cache.file(thumbnail(name)), std::invalid_argument) << name;
    EXPECT_TRUE(test::namesIn(dir.path() / "cache").empty());
    // The cache folder is the sole entry of its parent, so "../a.jpg" wrote nothing beside it.
    EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"cache"});
}

// Sixteen requests for one name make it once; five names at once run at
// most two productions together, the others waiting for a slot.
TEST(SampleMediaCache, OneProductionPerNameAndAtMostTwoAtOnce) {
    test::TempDir dir;
    FaultInjectingFileSystem files(test::systemFiles());
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0, peak = 0;
    bool open = false;
    // Holds producing threads inside create and counts how many stand there together. Calls of
    // other kinds pass straight through.
    files.beforeEachCall([&](FaultInjectingFileSystem::Call call, int) {
        if (call != FaultInjectingFileSystem::Call::create) return;
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++inside);
        changed.notify_all();
        // Waiting releases the mutex, which lets another thread enter and count itself. The time
        // limit keeps a broken run from hanging for good.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        --inside;
    });
    SampleMediaCache cache(files, test::systemIdentifiers(), dir.path());
    // Declared after everything the threads use, so these are joined before the cache, the hook's
    // variables and the folder go away.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { cache.file(thumbnail("same.jpg")); });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { cache.file(thumbnail("other-" + std::to_string(i) + ".jpg", i)); });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; });
    }
    // Give a third production every chance to get past its slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        // peak keeps the highest count seen, so a third production that came and went during the
        // sleep would still show.
        EXPECT_EQ(peak, 2);
        open = true;
    }
    changed.notify_all();
    // Destroying a jthread joins it. This has to come after open is set and the lock released, or
    // the held threads could not leave the hook.
    threads.clear();
    // One production for the sixteen requests of same.jpg and one for each of the four others.
    EXPECT_EQ(cache.productions(), 5);
    EXPECT_EQ(test::namesIn(dir.path()),
              (std::vector<std::string>{"other-0.jpg", "other-1.jpg", "other-2.jpg", "other-3.jpg", "same.jpg"}));
}

TEST(SampleMediaCache, AWaiterStopsWaitingWhenCancelled) {
    test::TempDir dir;
    FaultInjectingFileSystem files(test::systemFiles());
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
    files.beforeEachCall([&](FaultInjectingFileSystem::Call call, int) {
        if (call != FaultInjectingFileSystem::Call::create) return;
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    });
    SampleMediaCache cache(files, test::systemIdentifiers(), dir.path());
    std::jthread maker([&] { cache.file(thumbnail("a.jpg")); });
    {
        std::unique_lock lock(mutex);
        // Once the maker stands in create, the name is known to be in production. Asking earlier
        // could make the request below the producer instead of a waiter.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
    }
    std::stop_source stop;
    // The delay gives the request below time to begin waiting before it is cancelled.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_THROW(cache.file(thumbnail("a.jpg"), stop.get_token()), CancellationError);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    changed.notify_all();
    maker.join();
    // Cancelling the waiter must not stop the maker: once let go, its production completes and is
    // the only one.
    EXPECT_EQ(cache.productions(), 1);
}

} // namespace
} // namespace pelorin
