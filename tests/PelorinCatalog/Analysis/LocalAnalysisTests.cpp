// The analysis with this computer's own vision and place services over a
// real folder copy: generated photos are copied into a folder library by the
// folder-copy engine, then analysed, and what the browsing screens read
// (search, events, places, duplicate groups) is checked.

#include "../FolderCopy/FolderCopyTestSupport.h"
#include "EventTableSupport.h"
#include "VisionFixtures.h"

#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Organizing/DuplicateFinder.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "PelorinMedia/Vision/LocalVision.h"
#include "Platform/Geocoding/Gazetteer.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 4032; // 12 MP
constexpr int kHeight = 3024;
constexpr double kStart = 1'720'000'000;

class LocalAnalysisTest : public FolderCopyTest {
protected:
    /// One item of one file taken `minutes` after the start, at `where` when
    /// given; a movie type makes it a video.
    void addPhoto(const std::string& id, std::string bytes, double minutes,
                  std::optional<std::pair<double, double>> where = std::nullopt, const char* uti = "public.jpeg") {
        const std::string type = uti;
        const bool movie = type == "com.apple.quicktime-movie";
        photos::PhotoAsset asset;
        asset.localIdentifier = id;
        asset.mediaType = movie ? photos::MediaType::video : photos::MediaType::image;
        asset.creationDate = kStart + minutes * 60;
        asset.pixelWidth = kWidth;
        asset.pixelHeight = kHeight;
        if (where) asset.location = photos::PhotoLocation{where->first, where->second, 0, 10, -1};
        photos::PhotoAssetResource resource;
        resource.type = movie ? 2 : 1;
        const std::map<std::string, std::string> extensions = {
            {"public.jpeg", ".jpg"}, {"public.png", ".png"}, {"public.heic", ".heic"}, {"com.apple.quicktime-movie", ".mov"}};
        resource.originalFilename = id + extensions.at(type);
        resource.uniformTypeIdentifier = uti;
        resource.fileSize = static_cast<int64_t>(bytes.size());
        library.addItem(asset, {photos::FakePhotoLibrary::Resource{resource, std::move(bytes), false}});
    }

    /// Copies the library, then analyses the copy with `workers` threads.
    AnalysisEngine::Status copyAndAnalyse(int workers = 2, bool lookUpPlaces = true) {
        auto copier = makeEngine();
        const auto copied = runOnce(*copier);
        EXPECT_EQ(copied.phase, Phase::finished) << copied.failure;
        return analyseLocally(root, catalog, Gazetteer::system(), workers, lookUpPlaces);
    }

    static bool has(const std::vector<std::string>& labels, const std::string& label) {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }
};

TEST_F(LocalAnalysisTest, TextPlacesAndDuplicatesOfACopiedLibrary) {
    const std::pair<double, double> paris{48.8566, 2.3522};
    const std::pair<double, double> midAtlantic{30.0, -40.0};
    addPhoto("paris", jpegOf(sceneImage(3, 1600, 1200), 0.82), 0, paris);
    const auto captioned = GeneratedPhoto::jpegData(4, kWidth, kHeight, 0.82, GeneratedCaption{"Harbour Lights", "Summer 2024"});
    ASSERT_TRUE(captioned);
    addPhoto("whiteboard", std::string(captioned->begin(), captioned->end()), 5, paris);
    const ThumbnailImage sunset = sceneImage(2, kWidth, kHeight);
    addPhoto("sunset", jpegOf(sunset, 0.82), 10, midAtlantic);
    addPhoto("sunset-half", jpegOf(sceneImage(2, kWidth / 2, kHeight / 2), 0.6), 15);
    addPhoto("sunset-mirrored", jpegOf(mirroredImage(sunset), 0.82), 20);
    // Scenes of their own: a seed draws its scene by its remainder by 7.
    const std::vector<int> landscapes = {0, 1, 5, 6};
    for (int seed : landscapes)
        addPhoto("landscape-" + std::to_string(seed), jpegOf(sceneImage(seed, 1600, 1200), 0.82), 30 + seed);

    const auto status = copyAndAnalyse();
    EXPECT_EQ(status.total, 9);
    EXPECT_EQ(status.analyzed, 9);
    EXPECT_EQ(status.lastError, std::nullopt);

    // Text: the caption is read, and Search finds it.
    const AssetRecord whiteboard = stored("whiteboard");
    ASSERT_TRUE(whiteboard.ocrText);
    EXPECT_NE(whiteboard.ocrText->find("Harbour Lights"), std::string::npos) << *whiteboard.ocrText;
    const auto found = catalog->keywordPage("harbour", std::nullopt, 10).items;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "whiteboard");

    // Places: Paris is named, the open ocean is not.
    EXPECT_EQ(stored("paris").placeName, "Paris");
    EXPECT_EQ(stored("sunset").placeName, std::nullopt);
    std::set<std::string> places;
    for (const auto& place : catalog->places()) places.insert(place.name);
    EXPECT_EQ(places, std::set<std::string>{"Paris"});

    // Landscapes show nobody.
    for (int seed : landscapes) EXPECT_FALSE(has(stored("landscape-" + std::to_string(seed)).labels, "people")) << seed;

    // Hashes: the halved, recompressed copy joins its original; the mirror
    // does not.
    const auto groups = DuplicateFinder::findGroups(catalog->allAssets(false), 4);
    std::vector<std::vector<std::string>> similar;
    for (const auto& group : groups)
        if (group.reason == DuplicateReason::visuallySimilar) {
            auto ids = group.assetIDs;
            std::sort(ids.begin(), ids.end());
            similar.push_back(ids);
        }
    EXPECT_EQ(similar, (std::vector<std::vector<std::string>>{{"sunset", "sunset-half"}}));

    // Every analysed item's sidecar carries its hash.
    const AssetRecord sunsetRecord = stored("sunset");
    const auto sidecar = JSONDecoder::pelorin().decode<AssetRecord>(
        fileBytes(root / LibraryLayout::sidecarPath(*sunsetRecord.primaryResource()->relativePath, "json")));
    EXPECT_EQ(sidecar.perceptualHash, sunsetRecord.perceptualHash);
}

TEST_F(LocalAnalysisTest, VideosAndHeicPhotosAreAnalysedAndPlaceLookUpOffNamesNothing) {
    addPhoto("paris", jpegOf(sceneImage(1, 800, 600), 0.82), 0, std::pair{48.8566, 2.3522});
    ASSERT_TRUE(writeQuickTimeMovie(dir.path() / "clip.mov"));
    addPhoto("clip", fileBytes(dir.path() / "clip.mov"), 1, std::pair{48.8566, 2.3522}, "com.apple.quicktime-movie");
    const bool heic = writeHeicImage(dir.path() / "photo.heic", HeicOptions{.width = 640, .height = 480});
    if (heic) addPhoto("heic", fileBytes(dir.path() / "photo.heic"), 2, std::nullopt, "public.heic");

    const auto status = copyAndAnalyse(1, false);
    EXPECT_EQ(status.analyzed, heic ? 3 : 2);
    EXPECT_EQ(status.lastError, std::nullopt);
    EXPECT_TRUE(stored("clip").perceptualHash) << "a video is analysed from its frame";
    if (heic) {
        EXPECT_TRUE(stored("heic").perceptualHash);
    }
    EXPECT_TRUE(stored("paris").perceptualHash);
    EXPECT_EQ(stored("paris").placeName, std::nullopt);
    EXPECT_EQ(stored("clip").placeName, std::nullopt);
}

TEST_F(LocalAnalysisTest, AFaceAloneOrInASceneIsPeople) {
    const auto portrait = facePortrait();
    if (!portrait) GTEST_SKIP() << "astronaut.png is not in the test-fixture cache: run scripts/fetch-face-fixture";
    const ThumbnailImage face = Thumbnailer::downsample(
        std::span(reinterpret_cast<const std::uint8_t*>(portrait->data()), portrait->size()), 512);
    addPhoto("astronaut", *portrait, 0, std::nullopt, "public.png");
    addPhoto("astronaut-in-scene", jpegOf(pastedImage(sceneImage(0, 1600, 1200), face, 900, 500), 0.82), 1);
    addPhoto("landscape", jpegOf(sceneImage(0, 1600, 1200), 0.82), 2);

    copyAndAnalyse();
    EXPECT_TRUE(has(stored("astronaut").labels, "people")) << ::testing::PrintToString(stored("astronaut").labels);
    EXPECT_TRUE(has(stored("astronaut-in-scene").labels, "people"))
        << ::testing::PrintToString(stored("astronaut-in-scene").labels);
    EXPECT_FALSE(has(stored("landscape").labels, "people"));
}

// An edited picture is analysed again from what it shows now: its thumbnail
// is made from the new rendition, not taken from the cache of the old one.
TEST_F(LocalAnalysisTest, AnEditedPictureIsReadAgainAsItIsNow) {
    const auto captioned = [](const char* text) {
        const auto jpeg = GeneratedPhoto::jpegData(4, 1600, 1200, 0.82, GeneratedCaption{text, "Summer 2024"});
        EXPECT_TRUE(jpeg);
        return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
    };
    addPhoto("whiteboard", captioned("Harbour Lights"), 0);
    copyAndAnalyse(1, false);
    const auto textOf = [&] { return stored("whiteboard").ocrText.value_or("<none>"); };
    ASSERT_NE(textOf().find("Harbour Lights"), std::string::npos) << textOf();

    // The user edits it: the edited rendition shows other text.
    const std::string rendition = captioned("Winter Market");
    library.edit([&](photos::FakePhotoLibrary::State& state) {
        auto& item = state.items.at(0);
        item.asset.modificationDate = kStart + 3600;
        photos::PhotoAssetResource edited = item.resources.at(0).resource;
        edited.type = photos::ResourceType::fullSizePhoto;
        edited.originalFilename = "FullSizeRender.jpg";
        edited.fileSize = static_cast<int64_t>(rendition.size());
        item.resources.push_back({edited, rendition, false});
    });
    const auto status = copyAndAnalyse(1, false);
    EXPECT_EQ(status.total, 1) << "the edited item is selected again";
    EXPECT_NE(textOf().find("Winter Market"), std::string::npos) << textOf();
    EXPECT_EQ(textOf().find("Harbour Lights"), std::string::npos) << textOf();
}

TEST_F(LocalAnalysisTest, ATimeAndPlaceTableGivesExactlyItsEvents) {
    // Paris for an hour (Versailles is 18 km away: the same event); Lyon from
    // the next item on; four hours later two Lyon photos (too few); a day
    // later three photos without a location.
    const std::vector<EventTableRow> table = {
        {"p1", 0, paris},        {"p2", 30, versailles},   {"p3", 60, paris},       {"l1", 90, lyon},
        {"l2", 100, lyon},       {"l3", 110, std::nullopt}, {"l4", 120, lyon},       {"late1", 370, lyon},
        {"late2", 380, lyon},    {"d1", 1800, std::nullopt}, {"d2", 1900, std::nullopt}, {"d3", 2000, std::nullopt},
    };
    for (const EventTableRow& row : table)
        addPhoto(row.id, jpegOf(sceneImage(1, 320, 240), 0.8), row.minutes, row.where);
    copyAndAnalyse(2, false);
    std::vector<std::vector<std::string>> events;
    for (const auto& event : catalog->events()) events.push_back(event.assetIDs);
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::vector<std::string>>{
                          {"d1", "d2", "d3"}, {"l1", "l2", "l3", "l4"}, {"p1", "p2", "p3"}}));
}

} // namespace
} // namespace pelorin::test
