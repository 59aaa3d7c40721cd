// Catalog throughput and page costs over a library of 200,000 items. The
// large catalog is built once per process and shared by the read benchmarks.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

// Measures how long a catalog takes to store batches of assets, page through them, search them,
// answer the reads of a refresh and save the receipts of a running chunk. Records come from a
// running index and a generator with a fixed seed, so runs can be compared with each other. The
// read benchmarks fetch the shared catalog before their timed loop, which keeps its construction
// out of the figures, while the two write benchmarks open catalog files of their own in the same
// scratch folder. Page and search results are checked, so an empty or short answer is reported as
// an error instead of a fast time.
pelorin::PosixFileSystem benchFiles;

using namespace pelorin;

constexpr int libraryItems = 200000;
constexpr double firstDate = 1262304000.0;  // 2010-01-01

// Titles and keywords are drawn from this list. Four entries start with "be" (beach, bear, bell,
// berry), which gives the keyword search far more matches than its page of 100 can hold; changing
// them changes what that benchmark measures.
const std::array<const char*, 48> words{
    "beach",  "bear",    "bell",    "berry",  "forest", "river",  "city",    "night",  "sunset", "mountain",
    "lake",   "harbour", "street",  "garden", "market", "bridge", "castle",  "tower",  "snow",   "winter",
    "summer", "autumn",  "spring",  "family", "friend", "party",  "dinner",  "coffee", "train",  "station",
    "island", "boat",    "sea",     "rain",   "cloud",  "field",  "flower",  "dog",    "cat",    "horse",
    "road",   "trip",    "museum",  "church", "park",   "school", "concert", "wedding"};

// The index alone decides the id, date, flags, album and file, while the generator supplies title,
// keywords, place and person. Each call draws five numbers, or six when the index is divisible by
// 3, so a record's words depend on the calls made before it with the same generator.
AssetRecord makeRecord(int index, std::mt19937& random) {
    char id[32];
    // Zero padding keeps text order equal to numeric order up to 9,999,999. BM_PageDeep spells out
    // the id of item 100 in this form, so the two must change together.
    std::snprintf(id, sizeof id, "asset-%07d", index);
    AssetRecord r;
    r.id = id;
    r.kind = index % 10 == 0 ? MediaKind::video : MediaKind::photo;
    r.creationDate = Date(firstDate + index * 600.0);
    r.modificationDate = r.creationDate;
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.isFavorite = index % 17 == 0;
    // Item 0 is hidden too, since 0 % 211 is 0; the size check in BM_PageDeep allows for this.
    r.isHidden = index % 211 == 0;
    r.title = std::string(words[random() % words.size()]) + " " + words[random() % words.size()];
    r.keywords = {words[random() % words.size()], words[random() % words.size()]};
    r.placeName = std::string("Place ") + std::to_string(random() % 300);
    r.albums = {std::string("Album ") + std::to_string(index % 40)};
    if (index % 3 == 0) r.people = {std::string("Person ") + std::to_string(random() % 25)};
    ResourceFile f;
    f.originalFilename = std::string("IMG_") + std::to_string(index) + ".HEIC";
    f.uti = "public.heic";
    // The folder number runs from 1 to 12: index 13 gives "2024/2/IMG_13.HEIC".
    f.relativePath = std::string("2024/") + std::to_string(index % 12 + 1) + "/" + f.originalFilename;
    f.byteSize = 2000000 + index;
    // One hex digit repeated 64 times has the length of a SHA-256 digest without hashing anything.
    // Records 16 apart share the same value.
    f.sha256 = std::string(64, "0123456789abcdef"[index % 16]);
    f.photoKitResourceType = 1;
    r.resources.push_back(f);
    return r;
}

/// A scratch folder removed when the process ends. Held by a never-destroyed
/// pointer so that the exit handler still finds it.
const std::filesystem::path& scratchFolder() {
    // The lambda given to atexit can use this variable without capturing it because it is static.
    // It is read only at exit, long after its initialization has finished.
    static const std::filesystem::path* folder = [] {
        auto* path = new std::filesystem::path(bench::freshFolder("pelorin-bench"));
        std::atexit([] {
            std::error_code ec;
            // The overload with an error code is used because an exception leaving an exit handler
            // would terminate the process.
            std::filesystem::remove_all(*folder, ec);
        });
        return path;
    }();
    return *folder;
}

// The first caller pays for building the catalog and later ones get the same object, so benchmarks
// that use it must only read. The initializer calls scratchFolder() before the catalog object is
// complete, so at exit the catalog is destroyed first and its folder is removed afterwards.
Catalog& library() {
    static std::unique_ptr<Catalog> catalog = [] {
        auto c = std::make_unique<Catalog>(benchFiles, scratchFolder() / "library.sqlite");
        // The generator outlives the single batches and is captured by reference, so its sequence
        // continues from one batch to the next instead of starting again.
        std::mt19937 random(42);
        bench::storeInBatches(*c, libraryItems, [&](int i) { return makeRecord(i, random); });
        return c;
    }();
    return *catalog;
}

void BM_UpsertAssets(benchmark::State& state) {
    const int batchSize = static_cast<int>(state.range(0));
    Catalog catalog(benchFiles, scratchFolder() / ("upsert-" + std::to_string(batchSize) + ".sqlite"));
    std::mt19937 random(1);
    // Counts on across iterations, so within one call of the benchmark no batch repeats the id of
    // an earlier one.
    int next = 0;
    for (auto _ : state) {
        // Building the records is kept out of the measured time; the clock runs again just before
        // the upsert.
        state.PauseTiming();
        std::vector<AssetRecord> batch;
        for (int i = 0; i < batchSize; ++i) batch.push_back(makeRecord(next++, random));
        state.ResumeTiming();
        catalog.upsert(batch);
    }
    // An iteration stores a whole batch, so 10 iterations of 1,000 count as 10,000 items. The cast
    // widens the product to 64 bits before it is taken.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batchSize);
}
BENCHMARK(BM_UpsertAssets)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PageFirst(benchmark::State& state) {
    Catalog& catalog = library();
    for (auto _ : state) {
        // Without a cursor the page starts at the newest item. With 200,000 items stored it must
        // be full and must offer a cursor for the next page.
        auto page = catalog.page({}, std::nullopt, 100);
        if (page.items.size() != 100 || !page.nextCursor) state.SkipWithError("wrong first page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageFirst)->Unit(benchmark::kMicrosecond);

void BM_PageDeep(benchmark::State& state) {
    Catalog& catalog = library();
    // The cursor just past item 100, so the page holds the 100 oldest items.
    char date[64];
    // The cursor's date has to equal the stored date of item 100: 1262304000 + 100 * 600 is
    // 1262364000. std::to_chars gives the shortest text that reads back as the same double, so no
    // rounding can shift the position.
    const auto end = std::to_chars(date, date + sizeof date, firstDate + 100 * 600.0).ptr;
    // std::to_chars writes no terminating zero, hence the string is built from both ends. The
    // result is "1262364000|asset-0000100".
    const std::string cursor = std::string(date, end) + "|asset-0000100";
    for (auto _ : state) {
        auto page = catalog.page({}, cursor, 100);
        // Items 0 to 99 lie behind the cursor, and 99 results are accepted because item 0 is
        // hidden. The page reaches the oldest item, so a next cursor would mean that the position
        // was wrong.
        if (page.items.size() < 99 || page.nextCursor) state.SkipWithError("wrong deep page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageDeep)->Unit(benchmark::kMicrosecond);

// The catalog reads of the program's refresh (every 3 s while the Backup page
// shows). They run on a worker, but each holds the catalog's queue for its
// length, so a running backup's catalog writes wait behind it.
void BM_ModelRefreshReads(benchmark::State& state) {
    Catalog& catalog = library();
    for (auto _ : state) {
        // The three reads are timed together as one refresh. DoNotOptimize keeps the compiler from
        // dropping results that nothing else uses.
        benchmark::DoNotOptimize(catalog.stats());
        benchmark::DoNotOptimize(catalog.devices());
        benchmark::DoNotOptimize(catalog.yearCounts());
    }
}
BENCHMARK(BM_ModelRefreshReads)->Unit(benchmark::kMillisecond);

void BM_KeywordSearch(benchmark::State& state) {
    Catalog& catalog = library();
    for (auto _ : state) {
        // A short prefix with many matches is the demanding case: the page must come back full
        // although only 100 of the matches are returned.
        auto page = catalog.keywordPage("be", std::nullopt, 100);
        if (page.items.size() != 100) state.SkipWithError("wrong search page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

/// The embedded metadata of one camera photo as the reader hands it over:
/// about 100 keys in the nested dictionaries a camera's EXIF fills, with
/// values that differ from photo to photo.
MetadataValue cameraMetadata(int index) {
    using M = MetadataValue;
    // These helpers fix the kind of each value in the tables below: real(0) stores a
    // floating-point number and whole(0) an integer, even though both are written as 0.
    const auto text = [](std::string s) { return M::string(std::move(s)); };
    const auto real = [](double v) { return M::number(v); };
    const auto whole = [](int64_t v) { return M::integer(v); };
    const auto reals = [](std::initializer_list<double> values) {
        M::Array a;
        for (double v : values) a.push_back(M::number(v));
        return M::array(std::move(a));
    };
    const auto wholes = [](std::initializer_list<int64_t> values) {
        M::Array a;
        for (int64_t v : values) a.push_back(M::integer(v));
        return M::array(std::move(a));
    };
    char date[32];
    // Each part stays within its range for every index from 0 up, and days stop at 28. Index 100
    // gives "2024:03:17 04:40:40".
    std::snprintf(date, sizeof date, "2024:03:%02d %02d:%02d:%02d", index % 28 + 1, index % 24, index % 60,
                  (index * 7) % 60);
    // Runs from 1/30 at index 0 to 1/999 at index 969, then starts over.
    const double exposure = 1.0 / (30 + index % 970);
    const double latitude = 47.3 + (index % 1000) * 1e-4;
    // The latitude repeats after 1,000 items and the longitude after 777. The two periods share no
    // factor, so a pair of coordinates returns only after 777,000 items.
    const double longitude = 8.5 + (index % 777) * 1e-4;

    M::Object exif{
        {"ApertureValue", real(1.69 + (index % 5) * 0.1)},
        {"BrightnessValue", real(3.5 + (index % 90) * 0.05)},
        {"ColorSpace", whole(65535)},
        {"ComponentsConfiguration", wholes({1, 2, 3, 0})},
        {"CompositeImage", whole(2)},
        {"CustomRendered", whole(index % 3)},
        {"DateTimeDigitized", text(date)},
        {"DateTimeOriginal", text(date)},
        {"DigitalZoomRatio", real(1.0 + (index % 4) * 0.5)},
        {"ExifVersion", wholes({2, 3, 2})},
        {"ExposureBiasValue", real(0)},
        {"ExposureMode", whole(0)},
        {"ExposureProgram", whole(2)},
        {"ExposureTime", real(exposure)},
        {"FNumber", real(1.78)},
        {"Flash", whole(16 + index % 2)},
        {"FlashPixVersion", wholes({1, 0})},
        {"FocalLenIn35mmFilm", whole(26 + index % 50)},
        {"FocalLength", real(6.86)},
        {"ISOSpeedRatings", wholes({32 + index % 3000})},
        {"LensMake", text("Apple")},
        {"LensModel", text("iPhone 15 Pro back triple camera 6.86mm f/1.78")},
        {"LensInfo", reals({2.22, 9, 1.78, 2.8})},
        {"MeteringMode", whole(5)},
        {"OffsetTime", text("+01:00")},
        {"OffsetTimeDigitized", text("+01:00")},
        {"OffsetTimeOriginal", text("+01:00")},
        {"PixelXDimension", whole(4032)},
        {"PixelYDimension", whole(3024)},
        {"SceneCaptureType", whole(0)},
        {"SceneType", whole(1)},
        {"SensingMethod", whole(2)},
        {"ShutterSpeedValue", real(5.0 + (index % 100) * 0.07)},
        {"SubjectArea", wholes({2009, 1502, 2208, 1324})},
        {"SubsecTimeDigitized", text(std::to_string(100 + index % 900))},
        {"SubsecTimeOriginal", text(std::to_string(100 + index % 900))},
        {"WhiteBalance", whole(0)},
    };
    M::Object tiff{
        {"DateTime", text(date)},
        {"HostComputer", text("iPhone 15 Pro")},
        {"Make", text("Apple")},
        {"Model", text("iPhone 15 Pro")},
        {"Orientation", whole(1 + index % 8)},
        {"ResolutionUnit", whole(2)},
        {"Software", text("17.4.1")},
        {"TileLength", whole(512)},
        {"TileWidth", whole(512)},
        {"XResolution", whole(72)},
        {"YResolution", whole(72)},
    };
    M::Object gps{
        {"Altitude", real(408.0 + index % 50)},
        {"AltitudeRef", whole(0)},
        {"DateStamp", text("2024:03:01")},
        {"DestBearing", real(index % 360)},
        {"DestBearingRef", text("T")},
        {"HPositioningError", real(4.7)},
        {"ImgDirection", real(index % 360)},
        {"ImgDirectionRef", text("T")},
        {"Latitude", real(latitude)},
        {"LatitudeRef", text("N")},
        {"Longitude", real(longitude)},
        {"LongitudeRef", text("E")},
        {"Speed", real(0)},
        {"SpeedRef", text("K")},
        {"TimeStamp", text("12:34:56")},
    };
    // The timestamp value is multiplied in 64 bits: from index 17 on, 123456789 * (index + 1) no
    // longer fits a signed 32-bit integer.
    M::Object maker{
        {"1", whole(14)},
        {"3", M::object({{"epoch", whole(0)}, {"flags", whole(1)}, {"timescale", whole(1000000000)},
                         {"value", whole(int64_t{123456789} * (index + 1))}})},
        {"4", whole(1)},
        {"5", whole(190 + index % 60)},
        {"6", whole(185 + index % 60)},
        {"7", whole(1)},
        {"8", reals({-0.98, 0.01, -0.2})},
        {"12", reals({4.1, 4.3})},
        {"13", whole(12)},
        {"14", whole(4)},
        {"16", whole(1)},
        {"20", whole(12)},
        {"23", whole(8192)},
        {"25", whole(2)},
        {"31", whole(0)},
        {"43", text("A3C1E0F2-" + std::to_string(100000 + index))},
    };
    // The braces are part of the key names. Orientation uses the same formula here as in the TIFF
    // table, so both places agree for any one photo.
    M::Object top{
        {"ColorModel", text("RGB")},
        {"DPIHeight", whole(72)},
        {"DPIWidth", whole(72)},
        {"Depth", whole(8)},
        {"Orientation", whole(1 + index % 8)},
        {"PixelHeight", whole(3024)},
        {"PixelWidth", whole(4032)},
        {"PrimaryImage", M::boolean(true)},
        {"ProfileName", text("Display P3")},
        {"{Exif}", M::object(std::move(exif))},
        {"{ExifAux}", M::object({{"Regions", M::object({{"HeightAppliedTo", whole(3024)},
                                                         {"WidthAppliedTo", whole(4032)}})}})},
        {"{GPS}", M::object(std::move(gps))},
        {"{MakerApple}", M::object(std::move(maker))},
        {"{TIFF}", M::object(std::move(tiff))},
    };
    return M::object(std::move(top));
}

/// The photo library's own properties of one item, as a planned member has them.
MetadataValue libraryProperties(int index) {
    using M = MetadataValue;
    return M::object({{"burstSelectionTypes", M::integer(0)},
                      {"hasAdjustments", M::boolean(index % 5 == 0)},
                      {"mediaSubtypes", M::integer(index % 7 == 0 ? 8 : 0)},
                      {"playbackStyle", M::integer(1)},
                      {"representsBurst", M::boolean(false)},
                      {"sourceType", M::integer(1)}});
}

/// The cost of storing one more receipt of a running chunk of `range(0)`
/// members that already holds a receipt for every member (the most a save can
/// be made to compare): each save replaces one receipt, which carries a
/// camera's metadata tree, by a copy verified again (`range(1)` 0), or records
/// an equal copy again, as a resumed run does for what it finds proven
/// (`range(1)` 1). Per save, this must stay flat from a small chunk to a
/// 3,000-item month.
void BM_ChunkReceiptSave(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const bool equalCopies = state.range(1) == 1;
    state.SetLabel(equalCopies ? "recorded again unchanged" : "replaced");
    std::mt19937 random(3);
    std::vector<AssetRecord> assets;
    // Two verified copies of every member, so that each save changes its receipt.
    std::array<std::vector<AssetRecord>, 2> receipts;
    for (int i = 0; i < members; ++i) {
        auto r = makeRecord(i, random);
        r.photoKitMetadata = libraryProperties(i);
        // The planned member is copied here, before embedded metadata is attached, so the plan
        // carries only the library's properties and the large tree belongs to the receipts.
        assets.push_back(r);
        r.resources[0].embeddedMetadata = cameraMetadata(i);
        receipts[0].push_back(r);
        // The two digit tables run in opposite directions, so the digests differ for every member:
        // member 7 has all 7s in one copy and all 8s in the other. For equal copies this step is
        // left out and both receipts match.
        if (!equalCopies) r.resources[0].sha256 = std::string(64, "fedcba9876543210"[i % 16]);
        receipts[1].push_back(std::move(r));
    }
    const std::string name = "receipts-" + std::to_string(members) + (equalCopies ? "-equal" : "") + ".sqlite";
    Catalog catalog(benchFiles, scratchFolder() / name);
    RandomIdentifierSource ids;
    BackupChunk chunk(UUID::newFrom(ids), UUID::newFrom(ids), "Month", BackupSelection::all(), assets, Date(1000), ids);
    chunk.begin();
    // Every member gets its first copy before timing starts, so later saves replace receipts and
    // never add to their number.
    for (const auto& r : receipts[0]) chunk.recordVerified(r);
    catalog.importChunk(chunk);  // the month as a resumed backup finds it
    // The first save after resuming reads the stored manifest once.
    chunk.recordVerified(receipts[1][0]);
    catalog.saveChunk(chunk);
    // Member 0 already received its second copy above, so the loop goes on with member 1.
    size_t next = 1;
    for (auto _ : state) {
        // Each pass over the members uses the other copy. With 100 members, next 1 to 99 gives
        // round 1 and takes receipts[1]; next 100 gives round 2 and puts receipts[0] back on
        // member 0. Without this switch, the second pass would record what is already there and
        // the "replaced" case would stop changing anything.
        const size_t round = next / receipts[0].size() + 1;
        chunk.recordVerified(receipts[round % 2][next % receipts[0].size()]);
        catalog.saveChunk(chunk);
        ++next;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// The product gives six runs, each chunk size once with replaced and once with equal receipts.
BENCHMARK(BM_ChunkReceiptSave)
    ->ArgsProduct({{100, 1000, 3000}, {0, 1}})
    ->ArgNames({"members", "equal"})
    ->Unit(benchmark::kMillisecond);

} // namespace
