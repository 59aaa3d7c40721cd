// The already-stored test before a month is copied: one month of 3,000 items
// asked against a hub that holds 130,000 items, each stored on two drives
// (127 months of 1,000 items and the asked month, every month in one complete
// chunk per drive; every fifth item a live photo with two resources). The hub
// is generated once per process through the catalog's own import.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace pelorin;

// The three constants give the hub's size: 127 × 1,000 + 3,000 = 130,000 items.
constexpr int kAskedMonthItems = 3'000;
constexpr int kOtherMonths = 127;
constexpr int kOtherMonthItems = 1'000;

/// Item `index` of month `month` as the photo library reports it.
AssetRecord storedBenchItem(int month, int index) {
    AssetRecord a;
    // The offsets keep ids at a fixed width, so they sort as text in numeric order: month 127,
    // item 2999 becomes month-1127-item-102999.
    a.id = "month-" + std::to_string(1000 + month) + "-item-" + std::to_string(100000 + index);
    a.kind = MediaKind::photo;
    // Months start 2,600,000 s apart and items 60 s apart. The longest month spans 2,999 × 60 =
    // 179,940 s, so months never overlap.
    a.creationDate = Date(1'300'000'000.0 + month * 2'600'000.0 + index * 60.0);
    a.modificationDate = a.creationDate;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_" + std::to_string(index) + ".HEIC";
    original.uti = "public.heic";
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    // Indexes 0, 5, 10 and so on get a second resource, which makes 600 live photos in the asked
    // month. The item's kind remains photo.
    if (index % 5 == 0) {
        ResourceFile video = original;
        video.role = ResourceRole::pairedVideo;
        video.originalFilename = "IMG_" + std::to_string(index) + ".MOV";
        video.uti = "com.apple.quicktime-movie";
        video.photoKitResourceType = 9;
        a.resources.push_back(video);
    }
    return a;
}

/// The record a verified copy leaves in the chunk.
AssetRecord storedBenchCopy(AssetRecord a) {
    // The record is taken by value, so the caller's item stays as the photo library reports it,
    // without path, size or digest. The benchmark later asks with those plain items.
    a.photoKitMetadata = MetadataValue::object({{"mediaSubtypes", MetadataValue::integer(0)}});
    for (ResourceFile& r : a.resources) {
        // The unique item id is part of the path, so equal filenames in different months do not
        // collide: Library/month-1000-item-100005/IMG_5.MOV.
        r.relativePath = "Library/" + a.id + "/" + r.originalFilename;
        r.byteSize = 2'000'000;
        r.sha256 = std::string(64, 'a');
        r.embeddedMetadata = MetadataValue::object(
            {{"Make", MetadataValue::string("Apple")}, {"Model", MetadataValue::string("iPhone 15 Pro")}});
    }
    return a;
}

struct StoredBenchHub {
    std::filesystem::path folder;
    PosixFileSystem files;
    RandomIdentifierSource ids;
    FolderBookmarks bookmarks;
    std::unique_ptr<StorageHub> hub;
    UUID driveA;
    UUID driveB;
    std::vector<AssetRecord> askedMonth;

    StoredBenchHub() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
        // pattern holds the real folder name only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-stored-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        hub = std::make_unique<StorageHub>(folder / "Library Hub", ArchiveRoot::Access{files, ids, bookmarks});
        driveA = UUID::newFrom(ids);
        driveB = UUID::newFrom(ids);
        // The bound is inclusive: months 0 to 126 are the small ones and month 127 is the asked
        // one, making 128 in all.
        for (int month = 0; month <= kOtherMonths; ++month) {
            const int count = month == kOtherMonths ? kAskedMonthItems : kOtherMonthItems;
            std::vector<AssetRecord> items;
            for (int i = 0; i < count; ++i) items.push_back(storedBenchItem(month, i));
            // Both drives are stored before the next line moves items away. Swapping the two would
            // store an empty asked month.
            for (const UUID& drive : {driveA, driveB}) storeMonth(drive, items);
            if (month == kOtherMonths) askedMonth = std::move(items);
        }
    }
    // The hub is released before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~StoredBenchHub() {
        hub.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Takes one chunk through its whole life: begin, one verified record per item, complete, then
    // import. Called once per month and drive, it imports 256 chunks.
    void storeMonth(const UUID& drive, const std::vector<AssetRecord>& items) {
        BackupChunk chunk(hub->sourceLibraryID(), drive, "Month", BackupSelection::all(), items, Date(1'700'000'000),
                          ids);
        chunk.begin();
        for (const AssetRecord& item : items) chunk.recordVerified(storedBenchCopy(item));
        chunk.complete("metadata/snapshot.json", Date(1'700'000'100));
        hub->importIntoHub(chunk);
    }
};

void BM_StoredOnDestination(benchmark::State& state) {
    // Static, so repeated runs of this function reuse one hub, and building it happens before the
    // timed loop.
    static StoredBenchHub fixture;
    for (auto _ : state) {
        const std::set<std::string> stored = fixture.hub->storedOnDestination(fixture.askedMonth, fixture.driveA);
        // Every asked item was stored on driveA, so a smaller set means a wrong answer. The run
        // then ends in an error instead of reporting a time for it.
        if (stored.size() != fixture.askedMonth.size()) {
            state.SkipWithError("not every item of the month was found stored");
            break;
        }
        benchmark::DoNotOptimize(stored);
    }
    // Counts items asked about, not calls: five iterations make 15,000, so the reported rate is
    // items per second.
    state.SetItemsProcessed(state.iterations() * kAskedMonthItems);
}
BENCHMARK(BM_StoredOnDestination)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
