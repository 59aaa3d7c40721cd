/*
 * Checks how a storage probe decides whether a photo library's originals are held locally or only
 * in iCloud, and what size it estimates for the whole library. The fake library answers, hangs
 * until stopped or ignores the stop for three seconds, depending on how the item's name begins.
 * Requests that outlast their time limit are handed to an Abandoned object, which the tests use to
 * count them and to wait for their end. The cases run from the choice of samples through timeouts
 * and late requests to size estimates and refused access.
 */
#include "PelorinCatalog/PhotoAccess/PhotosStorageProbe.h"

#include "FakePhotoLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using namespace pelorin;
using namespace std::chrono_literals;
using photos::FakePhotoLibrary;
using photos::PhotoAsset;

namespace {

/// Records which items were probed; items named "HANG…" never answer until
/// stopped, and items named "DEAF…" take three seconds whatever they are told.
class ProbedLibrary : public FakePhotoLibrary {
public:
    // Kept in the order of the requests, with repeats, so tests can check both the sampling order
    // and a second round of probes.
    std::vector<std::string> probed;
    // Atomic because a request that was given up on can increment it while the test is already
    // reading it.
    std::atomic<int> deafReturned = 0;
    // Records the item first, so a request that never delivers data still counts as probed. HANG
    // then polls the stop token every millisecond and throws userCancelled, while DEAF never looks
    // at the token before its sleep ends.
    void requestData(const photos::PhotoAssetResource& resource, const photos::ResourceRequestOptions& options,
                     const std::function<bool(std::span<const uint8_t>)>& onData, std::stop_token stop) override {
        // With network access a probe could fetch the original from iCloud, and a successful
        // answer would no longer show that the item is local.
        EXPECT_FALSE(options.networkAccessAllowed);
        {
            // The lock covers only the recording. Held across the waits below, it would block the
            // next probe behind a request that was given up on.
            std::lock_guard lock(probedMutex_);
            probed.push_back(resource.assetLocalIdentifier);
        }
        if (resource.assetLocalIdentifier.starts_with("HANG")) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            throw photos::PhotoLibraryError(photos::PhotoLibraryError::Code::userCancelled, "Cancelled.");
        }
        if (resource.assetLocalIdentifier.starts_with("DEAF")) {
            std::this_thread::sleep_for(3s);
            // Counted after the sleep, so it tells how many deaf requests have finished, not how
            // many were started.
            ++deafReturned;
        }
        FakePhotoLibrary::requestData(resource, options, onData, stop);
    }

private:
    std::mutex probedMutex_;
};

// Gives the image exactly one resource. Without withPhoto its type is 4 instead of 1, which leaves
// the probe no photo resource to ask for.
void addImage(FakePhotoLibrary& library, const std::string& id, double created, bool cloudOnly = false,
              bool withPhoto = true) {
    PhotoAsset a;
    a.localIdentifier = id;
    a.mediaType = photos::MediaType::image;
    a.creationDate = created;
    std::vector<FakePhotoLibrary::Resource> resources;
    FakePhotoLibrary::Resource r;
    r.resource.type = withPhoto ? 1 : 4;
    r.resource.originalFilename = id + ".JPG";
    r.bytes = "bytes";
    r.cloudOnly = cloudOnly;
    resources.push_back(r);
    library.addItem(a, resources);
}

// Has no date and no resources, because videos matter here only for the item count and the size
// estimate.
void addVideo(FakePhotoLibrary& library, const std::string& id) {
    PhotoAsset a;
    a.localIdentifier = id;
    a.mediaType = photos::MediaType::video;
    library.addItem(a, {});
}

TEST(PhotosStorageProbe, SamplesSpreadFromTheOldestToTheNewest) {
    EXPECT_TRUE(PhotosStorageProbe::samplePositions(0, 24).empty());
    EXPECT_TRUE(PhotosStorageProbe::samplePositions(10, 0).empty());
    // With fewer items than samples asked for, each position comes up once instead of being
    // repeated.
    EXPECT_EQ(PhotosStorageProbe::samplePositions(1, 24), std::vector<std::size_t>{0});
    EXPECT_EQ(PhotosStorageProbe::samplePositions(2, 24), (std::vector<std::size_t>{0, 1}));
    // Position i is i * 99 / 23 rounded down: i = 3 gives 12.9 and so 12, i = 4 gives 17.2 and so
    // 17, and i = 23 gives exactly 99, the newest item.
    EXPECT_EQ(PhotosStorageProbe::samplePositions(100, 24),
              (std::vector<std::size_t>{0, 4, 8, 12, 17, 21, 25, 30, 34, 38, 43, 47, 51, 55, 60, 64, 68, 73, 77, 81, 86,
                                        90, 94, 99}));

    ProbedLibrary library;
    PhotosStorageProbe::Abandoned abandoned;
    // Added newest first: the probe must sort by creation date.
    for (int i = 99; i >= 0; --i) addImage(library, "I" + std::to_string(i), 1000.0 + i);
    const auto result = PhotosStorageProbe::assess(library, abandoned, 5, 1, std::nullopt, 24, 1s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sampled(), 24);
    EXPECT_EQ(library.probed.front(), "I0");
    // The fifth position in the list above is 17, so this ties the probing to the computed
    // positions and not just to the two ends.
    EXPECT_EQ(library.probed[4], "I17");
    EXPECT_EQ(library.probed.back(), "I99");
}

TEST(PhotosStorageProbe, CountsOriginalsOnlyInICloudAndLeavesUnknownsOut) {
    ProbedLibrary library;
    addImage(library, "LOCAL", 1);
    addImage(library, "CLOUD-1", 2, true);
    addImage(library, "HANG", 3);
    addImage(library, "NO-PHOTO", 4, false, false);
    addImage(library, "CLOUD-2", 5, true);
    addVideo(library, "V1");
    addVideo(library, "V2");
    PhotosStorageProbe::Abandoned abandoned;
    const auto started = std::chrono::steady_clock::now();
    const auto result = PhotosStorageProbe::assess(library, abandoned, 1000, 10, std::nullopt, 24, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a hanging probe is given up after its limit";
    ASSERT_TRUE(result);
    // Four images were probed, but HANG ran into its limit and counts neither as local nor as
    // cloud-only.
    EXPECT_EQ(result->sampled(), 3);
    EXPECT_EQ(result->inICloudOnly(), 2);
    EXPECT_EQ(result->libraryItems(), 7);
    // Without a given average an image counts as 4,000,000 bytes and a video as 100,000,000, which
    // makes 220,000,000 here. HANG and NO-PHOTO are included, though they are missing from the
    // sample.
    EXPECT_EQ(result->estimatedLibraryBytes(), 5 * 4'000'000 + 2 * 100'000'000);
    EXPECT_EQ(result->internalFreeBytes(), 1000);
    EXPECT_EQ(result->floorBytes(), 10);
    EXPECT_EQ(std::set<std::string>(library.probed.begin(), library.probed.end()),
              (std::set<std::string>{"LOCAL", "CLOUD-1", "HANG", "CLOUD-2"}))
        << "videos are never sampled; an image without a photo resource is skipped";
}

/// A deaf item, then a local one.
class PhotosStorageProbeDeaf : public ::testing::Test {
protected:
    // DEAF is the older item, so an assessment in date order meets it first and has to get past it
    // to reach LOCAL.
    PhotosStorageProbeDeaf() {
        addImage(library, "DEAF", 1);
        addImage(library, "LOCAL", 2);
    }
    ProbedLibrary library;
};

TEST_F(PhotosStorageProbeDeaf, AProbeReturnsAtItsLimitThoughTheRequestIgnoresItsStop) {
    {
        // Declared after the library: it waits for the requests given up on
        // before the library goes.
        PhotosStorageProbe::Abandoned abandoned;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(PhotosStorageProbe::isLocal(library, library.resources("DEAF").front(), 200ms, abandoned),
                  std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(abandoned.running(), 1u);
        // The next probe is answered while the first request still runs.
        EXPECT_EQ(PhotosStorageProbe::isLocal(library, library.resources("LOCAL").front(), 200ms, abandoned), true);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        // An answered probe leaves nothing behind, so only the deaf request is still counted.
        EXPECT_EQ(abandoned.running(), 1u);
    }
    EXPECT_EQ(library.deafReturned, 1) << "letting go of the abandoned requests waits for them";
}

TEST_F(PhotosStorageProbeDeaf, TheAssessmentReturnsWithinItsLimitsWhateverARequestDoes) {
    {
        PhotosStorageProbe::Abandoned abandoned;
        const auto started = std::chrono::steady_clock::now();
        const auto result = PhotosStorageProbe::assess(library, abandoned, 1000, 10, std::nullopt, 24, 200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s)
            << "two probes of 200 ms must not wait for the deaf request's three seconds";
        ASSERT_TRUE(result);
        EXPECT_EQ(result->sampled(), 1);
        EXPECT_EQ(abandoned.running(), 1u);

        // A second assessment meanwhile probes both again; the first deaf
        // request is still counted until it returns.
        const auto again = PhotosStorageProbe::assess(library, abandoned, 1000, 10, std::nullopt, 24, 200ms);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->sampled(), 1);
        EXPECT_EQ(abandoned.running(), 2u);
        // Both assessments are over before the first three-second sleep is.
        EXPECT_EQ(library.deafReturned, 0);
    }
    // Leaving the scope waited for both requests, so the plain read of the probed list below
    // cannot meet a writer.
    EXPECT_EQ(library.deafReturned, 2);
    EXPECT_EQ(library.probed, (std::vector<std::string>{"DEAF", "LOCAL", "DEAF", "LOCAL"}));
}

TEST(PhotosStorageProbe, RequestsThatHaveReturnedAreLetGoAtTheNextAssessment) {
    ProbedLibrary library;
    addImage(library, "HANG", 1);
    PhotosStorageProbe::Abandoned abandoned;
    EXPECT_EQ(PhotosStorageProbe::isLocal(library, library.resources("HANG").front(), 50ms, abandoned), std::nullopt);
    // Asked to stop, the hanging request returns soon after its limit.
    for (int i = 0; i < 500 && abandoned.running() > 0; ++i) std::this_thread::sleep_for(10ms);
    // The wait above ends after 500 steps of 10 ms, about five seconds, so a request that never
    // returns fails here instead of hanging the test.
    EXPECT_EQ(abandoned.running(), 0u);
}

TEST(PhotosStorageProbe, EstimatesAndRefusals) {
    struct Case {
        int images, videos;
        std::optional<int64_t> average;
        int64_t expected;
    };
    // A given average applies to images and videos alike: 12 * 5,000,000 = 60,000,000. An average
    // of 0 counts as none, so the fixed sizes apply: 10 * 4,000,000 + 2 * 100,000,000 =
    // 240,000,000.
    for (const Case& c : {Case{0, 0, std::nullopt, 0}, Case{10, 2, 5'000'000, 60'000'000},
                          Case{10, 2, 0, 240'000'000}, Case{0, 3, std::nullopt, 300'000'000}}) {
        FakePhotoLibrary library;
        for (int i = 0; i < c.images; ++i) addImage(library, "I" + std::to_string(i), i);
        for (int i = 0; i < c.videos; ++i) addVideo(library, "V" + std::to_string(i));
        PhotosStorageProbe::Abandoned abandoned;
        const auto result = PhotosStorageProbe::assess(library, abandoned, std::nullopt, 0, c.average, 24, 1s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->estimatedLibraryBytes(), c.expected) << c.images << " " << c.videos;
        if (c.images == 0) {
            EXPECT_EQ(result->sampled(), 0);
        }
    }
    FakePhotoLibrary limited;
    addImage(limited, "I", 1);
    // Limited access shows only the items the user selected, which says nothing about the whole
    // library. The request count of 0 below shows that the refusal comes before any probing.
    limited.edit([](FakePhotoLibrary::State& s) { s.status = photos::AuthorizationStatus::limited; });
    PhotosStorageProbe::Abandoned abandoned;
    EXPECT_FALSE(PhotosStorageProbe::assess(limited, abandoned, 1, 1, std::nullopt, 24, 1s));
    EXPECT_EQ(limited.snapshot().dataRequests, 0u);
}

} // namespace
