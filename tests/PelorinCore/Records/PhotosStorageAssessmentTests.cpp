/*
 * Checks how a sample of photos is turned into a judgement on disk space. The share of the sample
 * held in iCloud alone, applied to the library's size, gives an estimated download, and the risk
 * weighs that against the free space and a floor to be kept. The constructor first brings the two
 * sample counts into range, and the results follow from what it stored.
 */
#include "PelorinCore/Records/PhotosStorageAssessment.h"

#include <gtest/gtest.h>

using namespace pelorin;
using Finding = PhotosStorageAssessment::Finding;
using Risk = PhotosStorageAssessment::Risk;

TEST(PhotosStorageAssessment, KeepsTheSampleCountsConsistent) {
    // The sample size is raised to 0 and the iCloud count is limited to that result, so 5 also
    // becomes 0.
    const PhotosStorageAssessment negative(-3, 5, 100, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(negative.sampled(), 0);
    EXPECT_EQ(negative.inICloudOnly(), 0);
    const PhotosStorageAssessment over(10, 12, 100, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(over.sampled(), 10);
    EXPECT_EQ(over.inICloudOnly(), 10);
    const PhotosStorageAssessment under(10, -2, 100, std::nullopt, std::nullopt, 0);
    EXPECT_EQ(under.inICloudOnly(), 0);
    // Equality sees the adjusted counts: 12 of 10 is stored as 10 of 10.
    EXPECT_EQ(over, PhotosStorageAssessment(10, 10, 100, std::nullopt, std::nullopt, 0));
    EXPECT_NE(over, PhotosStorageAssessment(10, 10, 100, 1, std::nullopt, 0));
}

TEST(PhotosStorageAssessment, JudgesFindingDownloadAndRisk) {
    constexpr int64_t G = 1'000'000'000;
    struct Case {
        int64_t sampled, inICloudOnly;
        std::optional<int64_t> libraryBytes, freeBytes;
        int64_t floorBytes;
        Finding finding;
        std::optional<int64_t> download;
        Risk risk;
    };
    // A sample of 7 is too small and 8 is enough. Risk is low while the space left after the
    // download is at least the floor: 130 - 100 = 30 GB passes, and one byte less is high. With 35
    // bytes, 35 / 24 = 1.46 rounds down to 1.
    const Case cases[] = {
        // Too small a sample says nothing, whatever the other numbers.
        {7, 7, 400 * G, 1 * G, 30 * G, Finding::unknown, std::nullopt, Risk::watch},
        {0, 0, std::nullopt, std::nullopt, 0, Finding::unknown, std::nullopt, Risk::watch},
        // Everything on this Mac: low even without free-space figures.
        {8, 0, std::nullopt, std::nullopt, 30 * G, Finding::originalsOnThisMac, std::nullopt, Risk::low},
        // A quarter in iCloud of a 400 GB library: 100 GB to download.
        {24, 6, 400 * G, 120 * G, 30 * G, Finding::someOriginalsInICloud, 100 * G, Risk::high},
        {24, 6, 400 * G, 130 * G, 30 * G, Finding::someOriginalsInICloud, 100 * G, Risk::low},
        {24, 6, 400 * G, 130 * G - 1, 30 * G, Finding::someOriginalsInICloud, 100 * G, Risk::high},
        // Halves round away from zero: 36 / 24 = 1.5.
        {24, 1, 36, 100 * G, 30 * G, Finding::someOriginalsInICloud, 2, Risk::low},
        {24, 1, 35, 100 * G, 30 * G, Finding::someOriginalsInICloud, 1, Risk::low},
        // Missing numbers leave the risk open.
        {24, 6, std::nullopt, 500 * G, 30 * G, Finding::someOriginalsInICloud, std::nullopt, Risk::watch},
        {24, 6, 400 * G, std::nullopt, 30 * G, Finding::someOriginalsInICloud, 100 * G, Risk::watch},
        // Already below the floor: any download is too much.
        {8, 8, 8, 10 * G, 30 * G, Finding::someOriginalsInICloud, 8, Risk::high},
    };
    for (const auto& c : cases) {
        const PhotosStorageAssessment a(c.sampled, c.inICloudOnly, 1000, c.libraryBytes, c.freeBytes, c.floorBytes);
        // In the trace -1 stands for a missing number.
        SCOPED_TRACE(testing::Message() << c.sampled << "/" << c.inICloudOnly << " library "
                                        << c.libraryBytes.value_or(-1) << " free " << c.freeBytes.value_or(-1));
        EXPECT_EQ(a.finding(), c.finding);
        EXPECT_EQ(a.estimatedDownloadBytes(), c.download);
        EXPECT_EQ(a.risk(), c.risk);
    }
}

TEST(PhotosStorageAssessment, RawValuesRoundTrip) {
    for (auto f : {Finding::originalsOnThisMac, Finding::someOriginalsInICloud, Finding::unknown})
        EXPECT_EQ(findingFromRawValue(rawValue(f)), f);
    for (auto r : {Risk::low, Risk::watch, Risk::high}) EXPECT_EQ(riskFromRawValue(rawValue(r)), r);
    EXPECT_EQ(rawValue(Finding::someOriginalsInICloud), "someOriginalsInICloud");
    // Names are matched with case, and an unknown one gives no value rather than a default.
    EXPECT_EQ(riskFromRawValue("High"), std::nullopt);
}
