// A real-size analysis: a folder copy of 1,000 generated items (JPEG and
// HEIC photos and phone videos, as a finished copy leaves them: the files at
// their paths, the catalog's records with their digests) analysed by the
// engine's own pool with this computer's vision and gazetteer. What the
// browsing screens read afterwards is checked item by item: text and
// Search, faces, duplicate groups, events and place names, and every item's
// sidecar.
//
// Its size is the item count. The pictures the checks look for (captions,
// the sunset and its copies, the face) are 12 MP, as a phone takes them; the
// others, there to make the thousand, are small, as their pixel count tests
// nothing and reading 12 MP would cost each of them most of the run.
//
// The distinct pictures and their large thumbnails are generated once into
// the test cache folder and kept; each item is one of them made different in
// bytes by a mark readers skip, so the copy is written anew in seconds by
// every run. Most photos find their thumbnail already in the copy's
// thumbnail cache, as after browsing; the others (half the HEIC photos, the
// videos, the pictures the checks look for and every tenth JPEG photo) have
// theirs made from their file by the run. It runs as a test of its own
// (label "long", a longer time limit).

#include "../FolderCopy/FolderCopyTestSupport.h"
#include "VisionFixtures.h"

#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Organizing/DuplicateFinder.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "PelorinMedia/Vision/LocalVision.h"
#include "Platform/Geocoding/Gazetteer.h"
#include "Platform/Geocoding/ReverseGeocoder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: the unity build puts this file beside others with
// helpers of the same names.
namespace pelorin::test::analysis_real_size {
namespace {

namespace fs = std::filesystem;

constexpr int kItems = 1000;
constexpr int kWidth = 4032; // 12 MP
constexpr int kHeight = 3024;
/// The ordinary photos: smaller than the picture the face and text readers
/// look at (most of the run's time goes to the face finders, in proportion
/// to each picture's pixels). The JPEG photos, nine in ten items, are the
/// smallest; a HEIC photo is two by two tiles of a grid, and a video as
/// large as its frames need to be to show in the browsing screens.
constexpr int kPictureWidth = 192;
constexpr int kPictureHeight = 144;
constexpr int kSmallWidth = 384;
constexpr int kSmallHeight = 288;
constexpr int kSmallTile = 256;
constexpr int kMovieWidth = 640;
constexpr int kMovieHeight = 360;
/// Distinct generated pictures the ordinary photos share.
constexpr int kPictures = 24;
constexpr double kFirstDay = 1'719'000'000;

enum class Kind { jpeg, heic, video };

/// Of every 25 items one is a HEIC photo and one a video.
Kind kindOf(int n) {
    switch (n % 25) {
    case 7: return Kind::heic;
    case 19: return Kind::video;
    default: return Kind::jpeg;
    }
}

std::string idOf(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "ITEM-%04d/L0/001", n);
    return id;
}

/// Captions drawn over a few photos; each title holds a word no other item
/// carries.
struct Captioned {
    int item;
    std::int64_t seed;
    GeneratedCaption caption;
    const char* word;
};
const std::vector<Captioned> kCaptioned = {
    {3, 4, {"Harbour Lights", "Summer 2024"}, "harbour"},
    {410, 8, {"Granite Ridge", "Trail Day 3"}, "granite"},
    {877, 13, {"Copper Lantern", "Winter 2023"}, "lantern"},
};

/// The sunset, its copy halved and saved at quality 60, and its mirror.
constexpr int kSunset = 120, kSunsetHalf = 505, kSunsetMirrored = 506;
/// The face portrait alone and pasted into a generated scene.
constexpr int kAstronaut = 250, kAstronautInScene = 640;

// ---- Where and when: stays of a few items, one place each -----------------

struct Place {
    double latitude, longitude;
    /// What the gazetteer names it; nothing for open sea.
    std::optional<std::string> name;
};
const Place kParis{48.8566, 2.3522, "Paris"};
const Place kVersailles{48.8049, 2.1204, "Versailles"};
const Place kLyon{45.7640, 4.8357, "Lyon"};
const Place kTokyo{35.6762, 139.6503, "Tokyo"};
const Place kMidAtlantic{30.0, -40.0, std::nullopt};

/// How a stay begins: hours after the last one, or straight after it (its
/// first item two minutes after the last one's) at a place within 25 km,
/// or straight after it at a place far away.
enum class Begins { afterABreak, nearby, farAway };

struct Stay {
    int count;
    std::optional<Place> place; ///< none: the items carry no location
    Begins begins;
};

/// The pattern the library's stays repeat until every item has one.
const std::vector<Stay> kStayPattern = {
    {5, kParis, Begins::afterABreak},      {2, kVersailles, Begins::nearby}, {4, kLyon, Begins::farAway},
    {2, std::nullopt, Begins::nearby},     {1, kLyon, Begins::nearby},       {2, kTokyo, Begins::afterABreak},
    {7, kMidAtlantic, Begins::afterABreak}, {3, std::nullopt, Begins::afterABreak}, {1, kParis, Begins::afterABreak},
    {13, kTokyo, Begins::afterABreak},     {3, kParis, Begins::farAway},     {6, kLyon, Begins::afterABreak},
};

struct Timeline {
    std::vector<double> dates;
    std::vector<std::optional<Place>> places;
    /// The events the table makes: runs of stays without a break or a far
    /// step, of at least three items.
    std::vector<std::vector<std::string>> events;
};

Timeline timeline() {
    Timeline out;
    std::vector<std::string> run;
    const auto flush = [&] {
        if (run.size() >= 3) out.events.push_back(run);
        run.clear();
    };
    double at = kFirstDay;
    for (std::size_t s = 0; int(out.dates.size()) < kItems; ++s) {
        const Stay& stay = kStayPattern[s % kStayPattern.size()];
        if (stay.begins == Begins::afterABreak) {
            at += 5 * 3600;
            flush();
        } else {
            at += 120;
            if (stay.begins == Begins::farAway) flush();
        }
        for (int i = 0; i < stay.count && int(out.dates.size()) < kItems; ++i) {
            if (i > 0) at += 120;
            run.push_back(idOf(int(out.dates.size())));
            out.dates.push_back(at);
            std::optional<Place> place = stay.place;
            // A few hundred metres apart, as one walks.
            if (place) place->latitude += 0.002 * (i % 4);
            out.places.push_back(place);
        }
    }
    flush();
    return out;
}

// ---- The generated media, made once --------------------------------------

/// Runs the jobs on two threads.
void inParallel(const std::vector<std::function<void()>>& jobs) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++) jobs[i]();
        });
}

/// The folder of distinct media files, made on first use and kept; a marker
/// says it is complete.
const fs::path& generatedMedia() {
    static const fs::path folder = [] {
        const fs::path f = fs::path(PELORIN_TEST_CACHE_DIR) / "analysis-1000-v6";
        if (fs::exists(f / ".complete")) return f;
        fs::remove_all(f);
        fs::create_directories(f);
        std::vector<std::function<void()>> jobs;
        for (int k = 0; k < kPictures; ++k)
            jobs.push_back([=] { writeFileBytes(f / ("picture-" + std::to_string(k) + ".jpg"), jpegOf(sceneImage(100 + k, kPictureWidth, kPictureHeight), 0.82)); });
        for (int k = 0; k < 2; ++k)
            jobs.push_back([=] {
                const ThumbnailImage image = sceneImage(200 + k, kSmallWidth, kSmallHeight);
                writeFileBytes(f / ("photo-" + std::to_string(k) + ".heic"), gridHeicOf(image.rgb, image.width, image.height, kSmallTile));
            });
        for (int k = 0; k < 2; ++k)
            jobs.push_back([=] {
                GeneratedVideo::write(systemFiles(), systemIdentifiers(), 300 + k, f / ("movie-" + std::to_string(k) + ".mov"),
                                      kMovieWidth, kMovieHeight, 1.0, 30);
            });
        for (const Captioned& c : kCaptioned)
            jobs.push_back([=] {
                writeFileBytes(f / ("caption-" + std::to_string(c.item) + ".jpg"),
                         jpegOf(sceneImage(c.seed, kWidth, kHeight, c.caption), 0.82));
            });
        jobs.push_back([=] {
            const ThumbnailImage sunset = sceneImage(2, kWidth, kHeight);
            const std::string original = jpegOf(sunset, 0.82);
            writeFileBytes(f / "sunset.jpg", original);
            const ThumbnailImage half = Thumbnailer::downsample(
                std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()), kWidth / 2);
            writeFileBytes(f / "sunset-half.jpg", jpegOf(half, 0.6));
            writeFileBytes(f / "sunset-mirrored.jpg", jpegOf(mirroredImage(sunset), 0.82));
        });
        inParallel(jobs);
        // Each picture's large thumbnail, as the copy's cache would hold it.
        Thumbnailer thumbnails(LibraryLayout(f), systemFiles(), systemIdentifiers());
        std::vector<std::function<void()>> thumbnailJobs;
        const auto thumbnail = [&thumbnails](const std::string& name, const std::string& extension) {
            return [&thumbnails, name, extension] {
                AssetRecord picture;
                picture.id = name;
                picture.kind = MediaKind::photo;
                ResourceFile file;
                file.relativePath = name + extension;
                picture.resources.push_back(file);
                thumbnails.thumbnail(picture, ThumbnailSize::large);
            };
        };
        for (int k = 0; k < kPictures; ++k) thumbnailJobs.push_back(thumbnail("picture-" + std::to_string(k), ".jpg"));
        for (int k = 0; k < 2; ++k) thumbnailJobs.push_back(thumbnail("photo-" + std::to_string(k), ".heic"));
        inParallel(thumbnailJobs);
        std::ofstream(f / ".complete") << "generated\n";
        return f;
    }();
    return folder;
}

/// Counts the look-ups it passes on.
class CountingGeocoder final : public ReverseGeocoder {
public:
    explicit CountingGeocoder(std::shared_ptr<ReverseGeocoder> inner) : inner_(std::move(inner)) {}
    std::vector<Placemark> placemarks(double latitude, double longitude) override {
        ++asked;
        return inner_->placemarks(latitude, longitude);
    }
    std::atomic<int> asked{0};

private:
    std::shared_ptr<ReverseGeocoder> inner_;
};

bool has(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

class AnalysisRealSize : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir.path() / "copy";
    std::shared_ptr<Catalog> catalog;
    std::shared_ptr<CountingGeocoder> geocoder = std::make_shared<CountingGeocoder>(Gazetteer::system());

    void SetUp() override {
        fs::create_directories(root / ".pelorin" / "thumbnails" / "1600");
        catalog = std::make_shared<Catalog>(systemFiles(), LibraryLayout(root).catalogURL());
    }

    /// Stores `bytes` as the copied file of a new item and returns its
    /// record, as a finished copy leaves it.
    AssetRecord copied(const std::string& id, int n, const std::string& bytes, const std::string& extension,
                       double date, const std::optional<Place>& place, int width = kWidth, int height = kHeight) {
        const bool movie = extension == ".MOV";
        const std::string name = "IMG_" + std::to_string(1000 + n) + extension;
        const std::string relative = "2024/" + std::to_string(n / 100) + "/" + name;
        writeFileBytes(root / relative, bytes);
        AssetRecord r;
        r.id = id;
        r.kind = movie ? MediaKind::video : MediaKind::photo;
        r.creationDate = Date(date);
        r.pixelWidth = movie ? kMovieWidth : width;
        r.pixelHeight = movie ? kMovieHeight : height;
        if (movie) r.duration = 1.0;
        if (place) r.location = GeoLocation{place->latitude, place->longitude, std::nullopt};
        ResourceFile f;
        f.role = ResourceRole::original;
        f.originalFilename = name;
        f.uti = movie ? "com.apple.quicktime-movie" : extension == ".HEIC" ? "public.heic" : extension == ".PNG" ? "public.png" : "public.jpeg";
        f.relativePath = relative;
        f.byteSize = static_cast<std::int64_t>(bytes.size());
        f.sha256 = crypto::sha256Hex(bytes);
        f.photoKitResourceType = movie ? 2 : 1;
        r.resources.push_back(f);
        return r;
    }

    /// A run of the engine's pool with two threads, as on a two-core machine.
    AnalysisEngine::Status analyse(bool lookUpPlaces) { return analyseLocally(root, catalog, geocoder, 2, lookUpPlaces); }

    AssetRecord stored(int n) {
        auto record = catalog->asset(idOf(n));
        EXPECT_TRUE(record) << idOf(n);
        return record.value_or(AssetRecord{});
    }
};

TEST_F(AnalysisRealSize, AThousandCopiedItemsAreReadGroupedAndPlaced) {
    const fs::path& media = generatedMedia();
    const std::optional<std::string> portrait = facePortrait();
    const Timeline when = timeline();

    // The copy: every item's file at its path, every record in the catalog.
    std::map<int, std::string> special;
    for (const Captioned& c : kCaptioned) special[c.item] = fileBytes(media / ("caption-" + std::to_string(c.item) + ".jpg"));
    special[kSunset] = fileBytes(media / "sunset.jpg");
    special[kSunsetHalf] = fileBytes(media / "sunset-half.jpg");
    special[kSunsetMirrored] = fileBytes(media / "sunset-mirrored.jpg");
    if (portrait) {
        special[kAstronaut] = *portrait;
        // Three times its size, the face is as large in the analysed copy as in a
        // portrait taken from a few metres away.
        const ThumbnailImage face = enlargedImage(
            Thumbnailer::downsample(std::span(reinterpret_cast<const std::uint8_t*>(portrait->data()), portrait->size()), 512), 3);
        special[kAstronautInScene] = jpegOf(pastedImage(sceneImage(0, kWidth, kHeight), face, 2200, 900), 0.82);
    }
    std::vector<std::string> pictures, heics, movies;
    for (int k = 0; k < kPictures; ++k) pictures.push_back(fileBytes(media / ("picture-" + std::to_string(k) + ".jpg")));
    for (int k = 0; k < 2; ++k) heics.push_back(fileBytes(media / ("photo-" + std::to_string(k) + ".heic")));
    for (int k = 0; k < 2; ++k) movies.push_back(fileBytes(media / ("movie-" + std::to_string(k) + ".mov")));

    // The generated pictures' thumbnails (their records have no digest), as
    // the copy's cache holds them for each copied item's own picture.
    const auto mediaThumbnail = [&media](const std::string& name) {
        return media / Thumbnailer::folderPath(ThumbnailSize::large) / Thumbnailer::fileName(name, std::nullopt);
    };
    std::vector<AssetRecord> records;
    for (int n = 0; n < kItems; ++n) {
        const double date = when.dates[std::size_t(n)];
        const std::optional<Place>& place = when.places[std::size_t(n)];
        if (const auto s = special.find(n); s != special.end()) {
            const std::string extension = n == kAstronaut ? ".PNG" : ".JPG";
            records.push_back(copied(idOf(n), n, s->second, extension, date, place));
            continue;
        }
        switch (kindOf(n)) {
        case Kind::jpeg: {
            const int k = n % kPictures;
            records.push_back(copied(idOf(n), n, markedCopy(pictures[std::size_t(k)], n, false), ".JPG", date, place,
                                     kPictureWidth, kPictureHeight));
            if (n % 10 != 0)
                fs::copy_file(mediaThumbnail("picture-" + std::to_string(k)),
                              root / Thumbnailer::relativePath(records.back(), ThumbnailSize::large));
            break;
        }
        case Kind::heic:
            records.push_back(copied(idOf(n), n, markedCopy(heics[std::size_t(n / 25) % 2], n, true), ".HEIC", date, place,
                                     kSmallWidth, kSmallHeight));
            if (n % 100 >= 50)
                fs::copy_file(mediaThumbnail("photo-" + std::to_string(n / 25 % 2)),
                              root / Thumbnailer::relativePath(records.back(), ThumbnailSize::large));
            break;
        case Kind::video:
            records.push_back(copied(idOf(n), n, markedCopy(movies[std::size_t(n / 25) % 2], n, true), ".MOV", date, place));
            break;
        }
    }
    catalog->upsert(records);

    const AnalysisEngine::Status status = analyse(true);
    EXPECT_EQ(status.total, kItems);
    EXPECT_EQ(status.analyzed, kItems);
    EXPECT_EQ(status.lastError, std::nullopt);
    EXPECT_GT(geocoder->asked.load(), 0);

    // Every item is analysed, named by its place and described by its
    // sidecar; only the faces show people.
    std::set<std::string> names;
    for (int n = 0; n < kItems; ++n) {
        SCOPED_TRACE(idOf(n));
        const AssetRecord record = stored(n);
        EXPECT_TRUE(record.perceptualHash);
        const std::optional<Place>& place = when.places[std::size_t(n)];
        EXPECT_EQ(record.placeName, place ? place->name : std::nullopt);
        if (record.placeName) names.insert(*record.placeName);
        const bool face = n == kAstronaut || n == kAstronautInScene;
        if (face && portrait) {
            EXPECT_TRUE(has(record.labels, "people")) << ::testing::PrintToString(record.labels);
        } else {
            EXPECT_FALSE(has(record.labels, "people")) << ::testing::PrintToString(record.labels);
        }
        const std::string primary = record.primaryResource()->relativePath.value_or("missing");
        const auto sidecar =
            JSONDecoder::pelorin().decode<AssetRecord>(fileBytes(root / LibraryLayout::sidecarPath(primary, "json")));
        EXPECT_EQ(sidecar, record) << "the JSON sidecar is the catalog's record";
    }
    std::set<std::string> listed;
    for (const auto& p : catalog->places()) listed.insert(p.name);
    EXPECT_EQ(listed, names);
    EXPECT_EQ(names, (std::set<std::string>{"Lyon", "Paris", "Tokyo", "Versailles"}));

    // Text: each caption is read, and Search finds its photo alone.
    for (const Captioned& c : kCaptioned) {
        SCOPED_TRACE(c.word);
        const AssetRecord record = stored(c.item);
        ASSERT_TRUE(record.ocrText);
        EXPECT_NE(record.ocrText->find(c.caption.title), std::string::npos) << *record.ocrText;
        const auto found = catalog->keywordPage(c.word, std::nullopt, 10).items;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, idOf(c.item));
    }

    // Hashes: the halved copy joins the sunset; the mirror joins nothing of it.
    const auto groups = DuplicateFinder::findGroups(catalog->allAssets(false), 4);
    std::vector<std::string> sunsetGroup;
    for (const auto& group : groups)
        if (std::find(group.assetIDs.begin(), group.assetIDs.end(), idOf(kSunset)) != group.assetIDs.end()) {
            EXPECT_EQ(group.reason, DuplicateReason::visuallySimilar);
            sunsetGroup = group.assetIDs;
        }
    std::sort(sunsetGroup.begin(), sunsetGroup.end());
    EXPECT_EQ(sunsetGroup, (std::vector<std::string>{idOf(kSunset), idOf(kSunsetHalf)}));

    // Events: exactly the table's.
    std::vector<std::vector<std::string>> events;
    for (const auto& event : catalog->events()) {
        auto ids = event.assetIDs;
        std::sort(ids.begin(), ids.end());
        events.push_back(ids);
    }
    std::sort(events.begin(), events.end());
    auto expected = when.events;
    for (auto& e : expected) std::sort(e.begin(), e.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events, expected);

    // New items analysed with place look-ups off: only they are selected,
    // and nothing is looked up.
    const int asked = geocoder->asked.load();
    std::vector<AssetRecord> later;
    for (int n = kItems; n < kItems + 10; ++n)
        later.push_back(copied(idOf(n), n, markedCopy(pictures[0], n, false), ".JPG", when.dates.back() + 86400 + n * 60,
                              kParis, kPictureWidth, kPictureHeight));
    catalog->upsert(later);
    const AnalysisEngine::Status again = analyse(false);
    EXPECT_EQ(again.total, 10);
    EXPECT_EQ(again.analyzed, 10);
    EXPECT_EQ(geocoder->asked.load(), asked);
    for (int n = kItems; n < kItems + 10; ++n) {
        EXPECT_TRUE(stored(n).perceptualHash);
        EXPECT_EQ(stored(n).placeName, std::nullopt);
    }
    EXPECT_EQ(catalog->events().size(), expected.size() + 1);
}

} // namespace
} // namespace pelorin::test::analysis_real_size
