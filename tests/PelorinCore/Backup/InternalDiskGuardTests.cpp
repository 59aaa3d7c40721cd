/*
 * Checks the rule that pauses work when a watched disk runs low and resumes it only after a clear
 * margin has been regained. A policy supplies the thresholds and timing, the guard reads free
 * space for its volumes, and waitForSpace polls between sleeps and reports its state to a
 * callback. In most tests scripted volumes and a scripted clock replace disk and time: the clock's
 * sleep hook changes the free space, so each poll sees the next step of a story. Only the
 * hour-long cancellation case and the last test use the system clocks.
 */
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "Platform/Time/WallClock.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using namespace pelorin;
using Volume = ScriptedVolumeSpace::Volume;

namespace {

// Decimal, 1,000,000,000 bytes, which is why the tests can mix it freely with written-out byte
// counts.
constexpr int64_t GB = InternalDiskPolicy::gigabyte;

// The default floor is 30 GB and the default hysteresis 5 GB; tests vary only the two timings,
// both in seconds.
InternalDiskPolicy defaultPolicy(double poll = 15, double stall = 1200) {
    return InternalDiskPolicy(InternalDiskPolicy::defaultFloorBytes, InternalDiskPolicy::defaultHysteresisBytes, poll,
                              stall);
}

// One scripted startup volume covering everything, watched as "This Mac".
struct OneDisk {
    // Shared with every guard made below, so setFree also changes what an already built guard
    // reads.
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    explicit OneDisk(int64_t freeBytes) { setFree(freeBytes); }
    void setFree(int64_t freeBytes) { space->set("/", Volume::free(freeBytes), "startup"); }
    InternalDiskGuard guard(InternalDiskPolicy policy = defaultPolicy()) const {
        return InternalDiskGuard(policy, {{"This Mac", "/"}}, space);
    }
};

} // namespace

TEST(InternalDiskPolicy, RaisesValuesToTheirBoundsAndKeepsStoredValues) {
    // Each argument lies below its bound: the floor rises from 1 GB to 15 GB, the negative values
    // become 0, and the poll interval becomes a millisecond so that it is never zero. The resume
    // mark is floor plus hysteresis, here 15 + 0 and for the default policy 30 + 5.
    const InternalDiskPolicy low(1 * GB, -1, 0, -3);
    EXPECT_EQ(low.floorBytes, 15'000'000'000);
    EXPECT_EQ(low.hysteresisBytes, 0);
    EXPECT_EQ(low.pollSeconds, 0.001);
    EXPECT_EQ(low.stallSeconds, 0);
    EXPECT_EQ(low.resumeBytes(), 15'000'000'000);
    const auto policy = defaultPolicy();
    EXPECT_EQ(policy.resumeBytes(), 35'000'000'000);
    EXPECT_EQ(InternalDiskPolicy(40 * GB, 5 * GB, 15, 1200), InternalDiskPolicy(40 * GB, 5 * GB, 15, 1200));
    EXPECT_NE(policy, InternalDiskPolicy(40 * GB, 5 * GB, 15, 1200));

    const std::string text = JSONEncoder::pelorin().encode(policy);
    const Json json = Json::parse(text);
    EXPECT_EQ(json, Json::parse(R"({"floorBytes":30000000000,"hysteresisBytes":5000000000,)"
                                R"("pollSeconds":15.0,"stallSeconds":1200.0})"));
    EXPECT_EQ(JSONDecoder::pelorin().decode<InternalDiskPolicy>(text), policy);
    // Stored values are taken as they are, below the construction bounds too.
    const auto stored = JSONDecoder::pelorin().decode<InternalDiskPolicy>(
        R"({"floorBytes":5,"hysteresisBytes":-1,"pollSeconds":0,"stallSeconds":-2})");
    EXPECT_EQ(stored.floorBytes, 5);
    EXPECT_EQ(stored.hysteresisBytes, -1);
    EXPECT_EQ(stored.pollSeconds, 0);
    EXPECT_EQ(stored.stallSeconds, -2);
    // Fields missing from a stored policy are an error and are not filled in from the defaults.
    EXPECT_THROW(JSONDecoder::pelorin().decode<InternalDiskPolicy>(R"({"floorBytes":5})"), DecodingError);
}

// A positive third argument is the size assumed for each item: (10 + 2) × 5,000,000 gives
// 60,000,000. Zero and negative values are treated like a missing one and fall back to the
// built-in estimate.
TEST(InternalDiskPolicy, EstimatesLibrarySizeInDecimalUnits) {
    EXPECT_EQ(InternalDiskPolicy::estimatedLibraryBytes(10, 2, std::nullopt), 240'000'000);
    EXPECT_EQ(InternalDiskPolicy::estimatedLibraryBytes(10, 2, 0), 240'000'000);
    EXPECT_EQ(InternalDiskPolicy::estimatedLibraryBytes(10, 2, -7), 240'000'000);
    EXPECT_EQ(InternalDiskPolicy::estimatedLibraryBytes(10, 2, 5'000'000), 60'000'000);
    EXPECT_EQ(InternalDiskPolicy::estimatedLibraryBytes(0, 0, std::nullopt), 0);
}

TEST(InternalDiskGuard, WatchesEachVolumeOnceUnderItsFirstLabel) {
    test::TempDir dir;
    auto space = std::make_shared<ScriptedVolumeSpace>();
    // A scripted path also covers what lies beneath it unless a closer entry exists. The hub
    // folder has no entry of its own and so belongs to "/", while the photo library belongs to the
    // external volume.
    space->set("/", Volume::free(100 * GB), "startup");
    space->set(dir.path() / "external", Volume::free(500 * GB), "external");
    space->set(dir.path() / "other", Volume::free(200 * GB), "other");
    const auto policy = defaultPolicy();
    const fs::path hub = dir.path() / "hub";

    const InternalDiskGuard plain(policy, InternalDiskGuard::defaultVolumes(hub, std::nullopt), space);
    EXPECT_EQ(plain.volumes(), (std::vector<WatchedVolume>{{"This Mac", "/"}}));

    const InternalDiskGuard withLibrary(
        policy, InternalDiskGuard::defaultVolumes(hub, dir.path() / "external/Photos Library.photoslibrary"), space);
    ASSERT_EQ(withLibrary.volumes().size(), 2u);
    EXPECT_EQ(withLibrary.volumes()[1].label, "Photos library disk");
    EXPECT_EQ(withLibrary.readings(),
              (std::vector<VolumeReading>{{"This Mac", 100 * GB}, {"Photos library disk", 500 * GB}}));

    // The hub on a volume of its own is watched too; the library on the hub's
    // volume is not watched twice.
    const InternalDiskGuard hubElsewhere(
        policy, InternalDiskGuard::defaultVolumes(dir.path() / "other/hub", dir.path() / "other/lib"), space);
    // The second entry keeps the hub's label and path because the hub is listed before the library
    // that shares its volume.
    EXPECT_EQ(hubElsewhere.volumes(),
              (std::vector<WatchedVolume>{{"This Mac", "/"}, {"This Mac", dir.path() / "other/hub"}}));

    // Without volume identifiers folders are told apart by their paths.
    auto blind = std::make_shared<ScriptedVolumeSpace>();
    // The scripted space is empty here, so nothing identifies a volume. "C" repeats the path of
    // "A" and is dropped; "/y" stays although it might be the same disk.
    const InternalDiskGuard byPath(policy, {{"A", "/x"}, {"B", "/y"}, {"C", "/x"}}, blind);
    EXPECT_EQ(byPath.volumes(), (std::vector<WatchedVolume>{{"A", "/x"}, {"B", "/y"}}));
}

TEST(InternalDiskGuard, ReadsOnlyReadableVolumesAndPicksTheEarlierOfEqualLows) {
    test::TempDir dir;
    auto space = std::make_shared<ScriptedVolumeSpace>();
    space->set(dir.path() / "a", Volume::free(40 * GB), "a");
    space->set(dir.path() / "b", Volume::free(20 * GB), "b");
    space->set(dir.path() / "c", Volume::free(20 * GB), "c");
    const InternalDiskGuard guard(
        defaultPolicy(),
        {{"A", dir.path() / "a"}, {"Gone", dir.path() / "unscripted"}, {"B", dir.path() / "b"}, {"C", dir.path() / "c"}},
        space);
    // The unreadable volume is left out altogether; counting it as zero bytes would make it the
    // lowest and force a wait. The others keep their listed order, which is what lets B win the
    // tie with C.
    EXPECT_EQ(guard.readings(), (std::vector<VolumeReading>{{"A", 40 * GB}, {"B", 20 * GB}, {"C", 20 * GB}}));
    EXPECT_EQ(guard.lowest(), (VolumeReading{"B", 20 * GB}));
    EXPECT_EQ(guard.mustWait(0), (VolumeReading{"B", 20 * GB}));

    // Nothing readable: the floor neither starts nor prolongs a wait.
    const InternalDiskGuard unreadable(defaultPolicy(), {{"Gone", dir.path() / "unscripted"}}, space);
    EXPECT_TRUE(unreadable.readings().empty());
    EXPECT_EQ(unreadable.lowest(), std::nullopt);
    EXPECT_EQ(unreadable.mustWait(1'000 * GB), std::nullopt);
    EXPECT_TRUE(unreadable.canResume(1'000 * GB));
}

// A wait is due when free space minus the incoming size falls below 30 GB, and work may resume
// when that remainder reaches 35 GB: 36 GB less an incoming 1 GB just does. Between the marks
// neither answer is true, which stops work from flickering on and off around a single threshold.
// The case with the largest int64_t also demands arithmetic that does not overflow, as floor plus
// incoming would.
TEST(InternalDiskGuard, FloorAndHysteresisBoundaries) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t freeBytes, incoming;
        bool waits, resumes;
    };
    const Case cases[] = {
        {30'000'000'000, 0, false, false},
        {30'000'000'000, 1, true, false},
        {30'000'000'000, -5, false, false},
        {29'999'999'999, 0, true, false},
        {34'999'999'999, 0, false, false},
        {35'000'000'000, 0, false, true},
        {35'000'000'000, -5, false, true},
        {35'000'000'000, 1, false, false},
        {36'000'000'000, 1'000'000'000, false, true},
        {100 * GB, max, true, false},
        {-1, 0, true, false},
    };
    OneDisk disk(0);
    // A single guard serves all cases, which also shows that it reads the free space anew on each
    // call.
    const auto guard = disk.guard();
    for (const auto& c : cases) {
        disk.setFree(c.freeBytes);
        EXPECT_EQ(guard.mustWait(c.incoming).has_value(), c.waits) << c.freeBytes << " incoming " << c.incoming;
        EXPECT_EQ(guard.canResume(c.incoming), c.resumes) << c.freeBytes << " incoming " << c.incoming;
    }
}

// The return value tells whether a wait took place. With 1 GB incoming, 35,999,999,999 free bytes
// would leave one byte less than the 35 GB mark, so the wait ends only at the fourth poll with 36
// GB.
TEST(InternalDiskGuard, WaitBeginsBelowTheFloorAndEndsOnlyAtFloorPlusHysteresis) {
    OneDisk disk(30 * GB);
    const auto guard = disk.guard(defaultPolicy(15, 1200));
    ScriptedBackupClock clock;
    const Date start = clock.now();
    std::vector<std::optional<SpaceWait>> reports;
    const auto record = [&](const std::optional<SpaceWait>& w) { reports.push_back(w); };

    // Enough room for the incoming file: no wait, no sleep, no report.
    EXPECT_FALSE(guard.waitForSpace(0, clock.clock(), {}, record));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(clock.sleeps().empty());

    // One byte more would cross the floor. Free space then climbs, passing the
    // floor (work must not resume yet) until the incoming file fits above
    // floor + hysteresis.
    const std::vector<int64_t> script{31 * GB, 35'000'000'000, 35'999'999'999, 36 * GB};
    size_t step = 0;
    // The hook runs once per sleep, and `at` throws if the guard polls more often than the script
    // has steps.
    clock.onSleep([&](Date) { disk.setFree(script.at(step++)); });
    EXPECT_TRUE(guard.waitForSpace(GB, clock.clock(), {}, record));

    EXPECT_EQ(clock.sleeps(), (std::vector<double>{15, 15, 15, 15}));
    // One report opens the wait, the three polls that fall short add one each, and an empty one
    // closes it.
    ASSERT_EQ(reports.size(), 5u);
    const SpaceWait began{"This Mac", 30 * GB, 30 * GB, 35 * GB, start, false};
    EXPECT_EQ(reports[0], began);
    EXPECT_EQ(reports[1]->freeBytes, 31 * GB);
    EXPECT_EQ(reports[3]->freeBytes, 35'999'999'999);
    // Every report carries the moment the wait began, not the time of its own poll.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reports[i]->since, start);
    EXPECT_EQ(reports[4], std::nullopt);
}

// 1200 seconds at 100 seconds a poll make 12 polls without progress. The stall therefore shows
// from poll 12, clears at poll 14 when free space stands 950 MB above the start, and returns at 14
// + 12 = 26. Poll 30 finds 40 GB and ends the wait.
TEST(InternalDiskGuard, WaitReportsAStallUntilFreeSpaceMakesRealProgress) {
    OneDisk disk(20 * GB);
    const auto guard = disk.guard(defaultPolicy(100, 1200));
    ScriptedBackupClock clock;
    std::vector<SpaceWait> polls;
    // Free space after each poll (the n-th poll happens n × 100 s into the wait).
    const auto freeAtPoll = [](size_t n) -> int64_t {
        if (n < 14) return 20'400'000'000; // a rise of 400 MB: not progress
        if (n < 30) return 20'950'000'000; // 950 MB above the start: progress at poll 14
        return 40 * GB;
    };
    size_t poll = 0;
    // Incrementing first makes the first sleep poll 1, so index 0 of `polls` is the opening report
    // and each index matches its poll number.
    clock.onSleep([&](Date) { disk.setFree(freeAtPoll(++poll)); });
    guard.waitForSpace(0, clock.clock(), {}, [&](const std::optional<SpaceWait>& w) {
        if (w) polls.push_back(*w);
    });

    ASSERT_EQ(polls.size(), 30u); // the beginning and polls 1...29
    for (size_t n = 0; n < polls.size(); ++n) {
        const bool stalled = (n >= 12 && n < 14) || n >= 26;
        EXPECT_EQ(polls[n].stalled, stalled) << "poll " << n;
    }
    EXPECT_EQ(polls[13].freeBytes, 20'400'000'000);
    EXPECT_EQ(polls[14].freeBytes, 20'950'000'000);
}

TEST(InternalDiskGuard, CancellingAWaitEndsItAtOnce) {
    OneDisk disk(10 * GB);
    const auto guard = disk.guard(defaultPolicy(15));

    // Cancelled between two polls of a scripted wait.
    {
        ScriptedBackupClock clock;
        std::stop_source stop;
        int sleeps = 0;
        clock.onSleep([&](Date) {
            // Requesting the stop in the second sleep and finding no third one shows that the wait
            // does not go on to another poll.
            if (++sleeps == 2) stop.request_stop();
        });
        std::vector<std::optional<SpaceWait>> reports;
        EXPECT_THROW(guard.waitForSpace(0, clock.clock(), stop.get_token(),
                                        [&](const std::optional<SpaceWait>& w) { reports.push_back(w); }),
                     CancellationError);
        EXPECT_EQ(sleeps, 2);
        ASSERT_FALSE(reports.empty());
        // A cancelled wait still sends the empty report before the exception arrives, so a
        // listener is not left showing a wait that has ended.
        EXPECT_EQ(reports.back(), std::nullopt);
    }

    // Cancelled while sleeping an hour on the real clock.
    {
        // With an hour between polls, a token looked at only between sleeps would keep the join
        // below blocked for that hour. The test passes only if the stop interrupts the sleep
        // itself.
        const auto hourly = disk.guard(defaultPolicy(3600));
        std::stop_source stop;
        std::atomic<bool> cancelled{false};
        const auto begun = std::chrono::steady_clock::now();
        const SystemWallClock wall;
        const SystemBootClock boot;
        // The exception has to be caught inside the thread, because one that leaves a thread
        // function calls std::terminate and ends the whole test program.
        std::thread waiter([&] {
            try {
                hourly.waitForSpace(0, BackupClock(wall, boot), stop.get_token());
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
        // Gives the waiter time to fall asleep. Should it be slower than that, it meets a token
        // already stopped and must end the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
        waiter.join();
        EXPECT_TRUE(cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::minutes(1));
    }
}

TEST(BackupClock, SystemSleepHonoursItsStopToken) {
    const SystemWallClock wall;
    const SystemBootClock boot;
    const BackupClock clock(wall, boot);
    const Date before = clock.now();
    // A default-constructed token can never be stopped, so this sleep runs its full length.
    EXPECT_NO_THROW(clock.sleep(0.01, {}));
    EXPECT_GE(clock.now().timeIntervalSince(before), 0.005);
    // A negative duration is accepted and not reported as an error.
    EXPECT_NO_THROW(clock.sleep(-1, {}));

    std::stop_source stopped;
    stopped.request_stop();
    // The stop is noticed even when there is nothing to sleep.
    EXPECT_THROW(clock.sleep(0, stopped.get_token()), CancellationError);
    // 1e30 seconds is far beyond what a 64-bit nanosecond count can hold, about 9.2e9 seconds, so
    // this also covers durations that cannot be converted directly.
    EXPECT_THROW(clock.sleep(1e30, stopped.get_token()), CancellationError);
}
