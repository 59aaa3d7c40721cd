// The backup preflight over a whole library of 130,000 items (1,000 of them
// undated) against a hub that knows two drives: the first holds the oldest
// 40% of the library, the second the rest. The preflight asks about the first
// drive, so every month is queried and every item tested. Target: under 2 s.

#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kPreflightItems = 130'000;
constexpr int kPreflightUndated = 1'000;
constexpr double kPreflightFirstDate = 1'420'070'400.0;  // 2015-01-01
constexpr double kPreflightSpacing = 2'200.0;            // about nine years in all

// Dates rise strictly with the index, which keeps the library sorted as it is built. The first
// 1,000 indexes get no date, so the earliest dated item is index 1,000: 2,200,000 s after the
// first date, on 26 January 2015.
AssetRecord preflightItem(int index) {
    AssetRecord a;
    char id[32];
    std::snprintf(id, sizeof id, "item-%07d", index);
    a.id = id;
    a.kind = MediaKind::photo;
    if (index >= kPreflightUndated) a.creationDate = Date(kPreflightFirstDate + index * kPreflightSpacing);
    a.modificationDate = Date(kPreflightFirstDate);
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_" + std::to_string(index) + ".HEIC";
    original.uti = "public.heic";
    original.byteSize = 2'500'000 + index;
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    return a;
}

/// The library in memory, its dated items sorted by capture date.
class PreflightLibrary final : public NativeBackupSource {
public:
    explicit PreflightLibrary(UUID library) : library_(library) {
        for (int i = 0; i < kPreflightItems; ++i) {
            // Filling in index order leaves dated_ sorted without a sort; the binary searches in
            // records() depend on that.
            AssetRecord item = preflightItem(i);
            (item.creationDate ? dated_ : undated_).push_back(std::move(item));
        }
    }
    const std::vector<AssetRecord>& dated() const { return dated_; }
    const std::vector<AssetRecord>& undated() const { return undated_; }

    UUID sourceLibraryID() const override { return library_; }
    void validate() override {}
    std::vector<AssetRecord> scan(const std::set<std::string>&) override { return {}; }
    void download(const AssetRecord&, std::int64_t, const fs::path&, std::stop_token) override {}
    std::string displayName() const override { return "Preflight library"; }
    // Front and back are the earliest and latest dates only because dated_ is sorted, and it must
    // not be empty.
    std::optional<ClosedDateRange> captureDateBounds() override {
        return ClosedDateRange{*dated_.front().creationDate, *dated_.back().creationDate};
    }
    // Half-open: an item dated exactly at the end is left out, so queries for adjoining months
    // never give the same item twice. A range with no items gives an empty vector.
    std::vector<AssetRecord> records(Date from, Date until) override {
        const auto before = [](const AssetRecord& r, Date d) { return *r.creationDate < d; };
        const auto first = std::lower_bound(dated_.begin(), dated_.end(), from, before);
        const auto last = std::lower_bound(first, dated_.end(), until, before);
        return {first, last};
    }
    std::vector<AssetRecord> undatedRecords() override { return undated_; }

private:
    UUID library_;
    std::vector<AssetRecord> dated_;
    std::vector<AssetRecord> undated_;
};

/// Imports `items` (sorted by capture date) into the hub as complete chunks
/// of `destination`, one per calendar month as a backup makes them.
void storeOn(StorageHub& hub, const UUID& destination, const std::vector<AssetRecord>& items,
             const Calendar& calendar, IdentifierSource& identifiers) {
    // Each pass takes the run from start up to end, one month's items. The items must all be dated
    // and in date order, since a run stops at the first one past its month.
    size_t start = 0;
    while (start < items.size()) {
        // The month comes from the run's first item, so months without items make no chunk, and
        // each pass moves on by at least one item. In Berlin time the library's first run is
        // indexes 1,000 to 1,215: 216 items from 26 January up to midnight on 1 February 2015.
        const Date monthEnd = *calendar.addingMonths(1, calendar.startOfMonth(*items[start].creationDate));
        size_t end = start;
        while (end < items.size() && *items[end].creationDate < monthEnd) ++end;
        const std::vector<AssetRecord> members(items.begin() + static_cast<std::ptrdiff_t>(start),
                                               items.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
        BackupChunk chunk(hub.sourceLibraryID(), destination, "Month", BackupSelection::all(), members,
                          Date(1'700'000'000.0), identifiers);
        // A chunk is begun, given each member with its file details filled in, completed, and only
        // then imported.
        chunk.begin();
        for (AssetRecord member : members) {
            member.photoKitMetadata = MetadataValue::object({});
            for (ResourceFile& f : member.resources) {
                f.relativePath = "photos/" + member.id + ".heic";
                f.sha256 = std::string(64, 'a');
                f.embeddedMetadata = MetadataValue::string("verified");
            }
            chunk.recordVerified(member);
        }
        chunk.complete("metadata/snapshot.json", Date(1'700'000'100.0));
        hub.importIntoHub(chunk);
    }
}

void BM_Preflight(benchmark::State& state) {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    const FolderBookmarks folders;
    const ArchiveRoot::Access access{files, identifiers, folders};
    std::string pattern = (fs::temp_directory_path() / "pelorin-bench-preflight-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    // Symbolic links in the temporary path are resolved once here, so the volume facts and the
    // hub's folders share one spelling of it.
    const fs::path scratch = fs::canonical(pattern);
    auto facts = std::make_shared<ScriptedVolumeInfo>();
    VolumeFacts volume;
    volume.uuid = "BENCH-VOLUME";
    volume.availableBytes = 4'000'000'000'000;
    facts->set(scratch, volume);
    {
        // The hub lives in this inner block so that it is destroyed before its folder is removed
        // at the end.
        StorageHub hub(scratch / "Library Hub", access, facts);
        fs::create_directories(scratch / "First");
        fs::create_directories(scratch / "Second");
        const UUID first = hub.addDestination(scratch / "First", "First").root.identity.destinationID;
        const UUID second = hub.addDestination(scratch / "Second", "Second").root.identity.destinationID;
        PreflightLibrary library(hub.sourceLibraryID());
        const auto& dated = library.dated();
        // 129,000 * 2 / 5 = 51,600 items go to the first drive and 77,400 to the second. The cut
        // ignores month ends: it falls on 1 September 2018, so the 17 items before it that day
        // make a small September chunk on the first drive, and the rest of the month goes to the
        // second. The undated items are put on neither.
        const auto split = dated.begin() + static_cast<std::ptrdiff_t>(dated.size() * 2 / 5);
        const Calendar calendar(*TimeZone::named("Europe/Berlin"));
        storeOn(hub, first, std::vector<AssetRecord>(dated.begin(), split), calendar, identifiers);
        storeOn(hub, second, std::vector<AssetRecord>(split, dated.end()), calendar, identifiers);

        int64_t planned = 0;
        int64_t stored = 0;
        // Only this loop is timed, not the imports above. The two counts keep the last pass's
        // values.
        for (auto _ : state) {
            const BackupPreflight p =
                hub.preflight(first, BackupSelection::all(), library, 0, calendar, "en_US", {});
            planned = p.capacity.assetCount();
            stored = p.alreadyStoredCount;
            benchmark::DoNotOptimize(p);
        }
        state.counters["planned"] = static_cast<double>(planned);
        state.counters["alreadyStored"] = static_cast<double>(stored);
    }
    fs::remove_all(scratch);
}

} // namespace

// With a fixed count the function is called once; left to find its own count, the benchmark
// library could call it several times and repeat the whole import each time.
BENCHMARK(BM_Preflight)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
