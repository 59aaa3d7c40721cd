// Reading a drive's chunk record of 100,000 members (a month of a very large
// library) must stay within a small multiple of the record's bytes: the
// counters give the peak resident memory the read added ("peak_MiB"), the
// record's bytes ("record_MiB") and their ratio ("peak_per_record_byte").
// Read through the catalog (second argument 1), and, for comparison, parsed
// into one tree and decoded from it (0), as the catalog once read it.
//
// The record is written by one child process and read by another, each
// forked from this small process, so that neither the setup's memory nor
// its freed blocks (reused without showing as growth) blur the figure.
//
// BM_HubImportChunkRecordPeakMemory puts the same record into a fresh hub as
// reconciling a drive does (decoded from the drive's catalog, then imported
// item by item), with the same counters.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kRecordMembers = 100'000;

AssetRecord recordMember(int i) {
    AssetRecord a;
    a.id = "member-" + std::to_string(1'000'000 + i);
    a.kind = MediaKind::photo;
    a.creationDate = Date(1709300000.0 + i);
    a.modificationDate = a.creationDate;
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_" + std::to_string(i) + ".HEIC";
    original.uti = "public.heic";
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    return a;
}

AssetRecord recordReceipt(AssetRecord a) {
    a.photoKitMetadata = MetadataValue::object({{"mediaSubtypes", MetadataValue::integer(0)}});
    for (auto& r : a.resources) {
        r.relativePath = "Library/2024/2024-03-01/" + r.originalFilename;
        r.byteSize = 2'000'000;
        r.sha256 = std::string(64, 'a');
        r.embeddedMetadata = MetadataValue::object(
            {{"Make", MetadataValue::string("Apple")}, {"Model", MetadataValue::string("iPhone 15 Pro")}});
    }
    return a;
}

/// Writes a catalog at `path` holding one completed chunk of `members`
/// members of library `source` (a new one when not given).
void writeRecord(const fs::path& path, int members, std::optional<UUID> source = std::nullopt) {
    PosixFileSystem files;
    RandomIdentifierSource ids;
    std::vector<AssetRecord> assets;
    assets.reserve(std::size_t(members));
    for (int i = 0; i < members; ++i) assets.push_back(recordMember(i));
    BackupChunk chunk(source.value_or(UUID::newFrom(ids)), UUID::newFrom(ids), "March 2024", BackupSelection::all(),
                      assets, Date(1712000000), ids);
    assets.clear();
    chunk.begin();
    for (int i = 0; i < members; ++i) chunk.recordVerified(recordReceipt(recordMember(i)));
    chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(1712000100));
    Catalog catalog(files, path);
    catalog.importChunk(chunk);
}

std::int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return -1;
}

/// Runs `work` in a child process; gives the two figures it reports, both -1
/// when it failed.
template <class Work>
std::array<std::int64_t, 2> inChild(Work work) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::array<std::int64_t, 2> figures{-1, -1};
        try {
            figures = work();
        } catch (...) {
        }
        [[maybe_unused]] const auto written = ::write(pipeEnds[1], figures.data(), sizeof figures);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::array<std::int64_t, 2> figures{-1, -1};
    if (::read(pipeEnds[0], figures.data(), sizeof figures) != sizeof figures) figures = {-1, -1};
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

/// Reads the record as the catalog did before it read one a record at a
/// time: the text copied out of SQLite, parsed into one tree, decoded from it.
std::size_t readAsOneTree(const fs::path& path) {
    SQLiteDatabase db(path);
    auto s = db.prepare("SELECT record FROM backupChunk");
    if (!s.step()) return 0;
    const std::string text = s.text(0);
    const Json manifest = JSONDecoder::parse(text);
    return JsonCoding<BackupChunk>::decode(JsonReader(manifest)).members().size();
}

/// Reads the record through the catalog, as every reader of a drive does.
std::size_t readThroughTheCatalog(const fs::path& path) {
    PosixFileSystem files;
    Catalog catalog(files, path);
    const std::vector<BackupChunk> chunks = catalog.chunks();
    return chunks.size() == 1 ? chunks[0].members().size() : 0;
}

/// The hub's side of an access, for a hub on this computer.
struct HubAccess {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    const FolderBookmarks folders;
    const ArchiveRoot::Access access{files, identifiers, folders};
};

/// The record's bytes in the catalog at `path`.
std::int64_t recordBytesAt(const fs::path& path) {
    SQLiteDatabase db(path);
    auto s = db.prepare("SELECT length(CAST(record AS BLOB)) FROM backupChunk");
    return s.step() ? s.int64(0) : 0;
}

void reportPeak(benchmark::State& state, std::int64_t peak, std::int64_t recordBytes) {
    state.counters["record_MiB"] = double(recordBytes) / (1 << 20);
    state.counters["peak_MiB"] = double(peak) / (1 << 20);
    state.counters["peak_per_record_byte"] = recordBytes > 0 ? double(peak) / double(recordBytes) : 0;
}

/// range(0): members; range(1): 1 reads through the catalog, 0 as one tree.
void BM_ReadChunkRecordPeakMemory(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const bool throughCatalog = state.range(1) != 0;
    const fs::path scratch = bench::scratchFolder("pelorin-bench-record");
    const fs::path path = scratch / "archive.sqlite";
    const auto written = inChild([&] {
        writeRecord(path, members);
        return std::array<std::int64_t, 2>{0, 0};
    });
    if (written[0] < 0) {
        state.SkipWithError("the record could not be written");
        return;
    }
    const std::int64_t recordBytes = recordBytesAt(path);
    std::int64_t peak = 0;
    for (auto _ : state) {
        const auto figures = inChild([&] {
            std::ofstream("/proc/self/clear_refs") << "5";
            const std::int64_t before = statusBytes("VmRSS");
            const std::size_t read = throughCatalog ? readThroughTheCatalog(path) : readAsOneTree(path);
            return std::array<std::int64_t, 2>{statusBytes("VmHWM") - before, std::int64_t(read)};
        });
        if (figures[0] < 0 || figures[1] != members) {
            state.SkipWithError("the record could not be read");
            return;
        }
        peak = std::max(peak, figures[0]);
    }
    reportPeak(state, peak, recordBytes);
    std::error_code ignored;
    fs::remove(path, ignored);
}
BENCHMARK(BM_ReadChunkRecordPeakMemory)
    ->Args({kRecordMembers, 1})
    ->Args({kRecordMembers, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

/// range(0): members. A drive's catalog holding one completed month of this
/// hub's library, imported into the hub that was made with it.
void BM_HubImportChunkRecordPeakMemory(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const fs::path scratch = bench::scratchFolder("pelorin-bench-hub-record");
    const fs::path drive = scratch / "archive.sqlite";
    const fs::path hubs = scratch / "hubs";
    std::error_code ignored;
    fs::remove_all(hubs, ignored);
    const auto written = inChild([&] {
        HubAccess hub;
        const UUID source = StorageHub(hubs / "template", hub.access).sourceLibraryID();
        writeRecord(drive, members, source);
        return std::array<std::int64_t, 2>{0, 0};
    });
    if (written[0] < 0) {
        state.SkipWithError("the record could not be written");
        return;
    }
    const std::int64_t recordBytes = recordBytesAt(drive);
    std::int64_t peak = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path folder = hubs / ("hub-" + std::to_string(round++));
        fs::create_directories(folder);
        fs::copy_file(hubs / "template" / "hub.sqlite", folder / "hub.sqlite");
        const auto figures = inChild([&] {
            HubAccess access;
            StorageHub hub(folder, access.access);
            std::ofstream("/proc/self/clear_refs") << "5";
            const std::int64_t before = statusBytes("VmRSS");
            {
                PosixFileSystem files;
                Catalog archive(files, drive);
                for (const BackupChunk& chunk : archive.chunks()) hub.importIntoHub(chunk);
            }
            return std::array<std::int64_t, 2>{statusBytes("VmHWM") - before, hub.catalog().count()};
        });
        fs::remove_all(folder, ignored);
        if (figures[0] < 0 || figures[1] != members) {
            state.SkipWithError("the record could not be imported");
            return;
        }
        peak = std::max(peak, figures[0]);
    }
    reportPeak(state, peak, recordBytes);
    fs::remove(drive, ignored);
    fs::remove_all(hubs, ignored);
}
BENCHMARK(BM_HubImportChunkRecordPeakMemory)
    ->Args({kRecordMembers})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
