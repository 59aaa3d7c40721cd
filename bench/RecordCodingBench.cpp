// Coding cost of a stored item with five resources and a nested embedded
// metadata tree (on its original), through the shared JSON coders. The
// "EveryResource" variants carry a tree on each of the five files, the
// heaviest record a backup stores.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <benchmark/benchmark.h>

using namespace pelorin;

namespace {

// Only the day in the capture time depends on the seed: seed % 9 + 1 stays between 1 and 9, so the
// day keeps two digits. Seeds 0 to 4 give 01 to 05; the tree's shape is the same for each.
MetadataValue sampleMetadata(int seed) {
    MetadataValue::Object exif{
        {"DateTimeOriginal", MetadataValue::string("2024:05:0" + std::to_string(seed % 9 + 1) + " 10:11:12")},
        {"ExposureTime", MetadataValue::number(1.0 / 250)},
        {"FNumber", MetadataValue::number(1.8)},
        {"ISOSpeedRatings", MetadataValue::array({MetadataValue::integer(100)})},
        {"OffsetTime", MetadataValue::string("+02:00")},
    };
    MetadataValue::Object gps{
        {"Latitude", MetadataValue::number(52.52)},
        {"LatitudeRef", MetadataValue::string("N")},
        {"Longitude", MetadataValue::number(13.405)},
        {"LongitudeRef", MetadataValue::string("E")},
    };
    MetadataValue::Object frame{{"{Exif}", MetadataValue::object(exif)},
                                {"{GPS}", MetadataValue::object(gps)},
                                {"PixelWidth", MetadataValue::integer(4032)},
                                {"PixelHeight", MetadataValue::integer(3024)},
                                {"Orientation", MetadataValue::integer(6)}};
    // The one frame sits in an array and holds the {Exif} and {GPS} objects, so coding has to go
    // down through objects and arrays to strings, whole numbers and fractions.
    return MetadataValue::object({{"extractor", MetadataValue::string("ImageIO")},
                                  {"frameCount", MetadataValue::integer(1)},
                                  {"frames", MetadataValue::array({MetadataValue::object(frame)})},
                                  {"source", MetadataValue::object({{"FileSize", MetadataValue::integer(2481234)}})}});
}

AssetRecord sampleRecord(bool treeOnEveryResource) {
    AssetRecord r;
    r.id = "6F1C2A7E-3B0D-4C51-9E2F-1A2B3C4D5E6F/L0/001";
    r.kind = MediaKind::livePhoto;
    r.creationDate = Date(1714558272.25);
    r.modificationDate = Date(1714600000);
    r.timeZoneIdentifier = "Europe/Berlin";
    r.location = GeoLocation{52.52, 13.405, 34.0};
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.isFavorite = true;
    r.albums = {"Holidays", "Berlin 2024"};
    r.keywords = {"city", "spring"};
    r.people = {"Ada", "Grace"};
    r.title = "Brandenburger Tor";
    r.labels = {"architecture", "sky", "outdoor"};
    // The top bit is set, so the value fits an unsigned 64-bit integer but not a signed one.
    r.perceptualHash = 0xF0E1D2C3B4A59687ULL;
    // The original must stay first, because index 0 is the one that gets a tree in both variants.
    // The two videos sit at odd indexes, which is what gives them .MOV names.
    const ResourceRole roles[] = {ResourceRole::original, ResourceRole::pairedVideo, ResourceRole::edited,
                                  ResourceRole::editedPairedVideo, ResourceRole::adjustmentData};
    int i = 0;
    for (const ResourceRole role : roles) {
        ResourceFile f;
        f.role = role;
        f.originalFilename = "IMG_0" + std::to_string(100 + i) + (i % 2 ? ".MOV" : ".HEIC");
        f.uti = i % 2 ? "com.apple.quicktime-movie" : "public.heic";
        f.relativePath = "2024/05/01/IMG_0" + std::to_string(100 + i) + ".HEIC";
        f.byteSize = 2'000'000 + i;
        // The five files get 'a' to 'e': 64 hex digits each, all different. A seventh file would
        // reach 'g', which is not a hex digit.
        f.sha256 = std::string(64, static_cast<char>('a' + i));
        f.photoKitResourceType = i + 1;
        if (i == 0 || treeOnEveryResource) f.embeddedMetadata = sampleMetadata(i);
        r.resources.push_back(std::move(f));
        ++i;
    }
    return r;
}

// The record is built before the loop, so only coding is timed, including the call that gets the
// encoder. Items processed counts whole records, however many trees they hold.
void BM_RecordEncode(benchmark::State& state) {
    const AssetRecord record = sampleRecord(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(JSONEncoder::pelorin().encode(record));
    state.SetItemsProcessed(state.iterations());
}
// Two runs: 0 puts a tree on the original alone, 1 on all five files.
BENCHMARK(BM_RecordEncode)->Arg(0)->ArgName("treeOnEveryResource")->Arg(1);

// The input is the encoder's own output for the same sample, so this reads back what
// BM_RecordEncode writes.
void BM_RecordDecode(benchmark::State& state) {
    const std::string text = JSONEncoder::pelorin().encode(sampleRecord(state.range(0) != 0));
    for (auto _ : state) benchmark::DoNotOptimize(JSONDecoder::pelorin().decode<AssetRecord>(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDecode)->Arg(0)->ArgName("treeOnEveryResource")->Arg(1);

// The same text through its whole document first, as every record was
// decoded before it was read straight from its text; what a refused text
// still costs on top of the straight attempt.
void BM_RecordDecodeThroughDocument(benchmark::State& state) {
    const std::string text = JSONEncoder::pelorin().encode(sampleRecord(state.range(0) != 0));
    // Parsing, reading the fields and freeing the document all fall inside the timing. Compare
    // with BM_RecordDecode at the same argument, where the text is identical.
    for (auto _ : state) {
        const Json document = JSONDecoder::parse(text);
        benchmark::DoNotOptimize(JsonCoding<AssetRecord>::decode(JsonReader(document)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDecodeThroughDocument)->Arg(0)->ArgName("treeOnEveryResource")->Arg(1);

} // namespace
