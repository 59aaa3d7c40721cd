// Exporting library resources into an archive through staging, beside the
// same work done bare: the library's download into a staging file and the
// writer's copy of it into the archive. The exporter adds its staging folder,
// the checks of the staged file and the embedded-metadata read; it should stay
// close to the bare figure (the resource is still written once and read once).
//
// 16 incompressible 8 MiB files without a type identifier, so the metadata
// reader only sniffs them; staging and archive share the temporary disk.

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kExportFiles = 16;
constexpr std::size_t kExportFileBytes = 8 * 1024 * 1024;

class NoExportFacts final : public MediaFactsReader {
public:
    MediaFacts read(const fs::path&) const override { return {}; }
};

/// A folder library, a staging parent and a registered archive under one
/// fresh temporary folder, removed at the end.
struct ExportSetting {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    FolderBookmarks folders{"/"};
    ArchiveRoot::Access access{files, identifiers, folders};
    fs::path base;
    std::unique_ptr<FolderPhotoLibrary> library;
    std::unique_ptr<PhotoKitSource> source;
    std::vector<photos::PhotoAssetResource> resources;
    ArchiveRoot root;

    ExportSetting() {
        char pattern[] = "/tmp/pelorin-bench-export-XXXXXX";
        base = ::mkdtemp(pattern);
        fs::create_directories(base / "library");
        fs::create_directories(base / "staging");
        fs::create_directories(base / "archive");
        std::mt19937_64 random(11);
        std::string bytes(kExportFileBytes, '\0');
        for (int i = 0; i < kExportFiles; ++i) {
            for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
                const uint64_t v = random();
                std::memcpy(bytes.data() + j, &v, 8);
            }
            std::ofstream(base / "library" / ("IMG_" + std::to_string(2000 + i) + ".jpg"), std::ios::binary) << bytes;
        }
        FolderPhotoLibrary::Options options;
        options.factsReader = std::make_shared<NoExportFacts>();
        library = std::make_unique<FolderPhotoLibrary>(files, base / "library", wallClock, identifiers, options);
        source = std::make_unique<PhotoKitSource>(*library, files, identifiers);
        photos::FetchOptions all;
        all.includeHiddenAssets = true;
        for (const auto& asset : library->fetchAssets(all))
            for (const auto& r : library->resources(asset.localIdentifier)) resources.push_back(r);
        root = ArchiveRoot::registerFolder(base / "archive", {UUID::newFrom(identifiers), UUID::newFrom(identifiers)},
                                           access);
    }
    ~ExportSetting() { fs::remove_all(base); }

    void download(const photos::PhotoAssetResource& r, const fs::path& to) const {
        source->download(r.assetLocalIdentifier, r.originalFilename, PhotoKitSource::role(r.type), r.type, to, {});
    }
};

/// Rounds of every run of either benchmark publish under fresh paths.
int nextExportRound() {
    static int round = 0;
    return round++;
}

ExportSetting& exportSetting() {
    static ExportSetting setting;
    return setting;
}

void BM_ExportResource(benchmark::State& state) {
    ExportSetting& s = exportSetting();
    ArchiveWriter writer(s.root, false, s.access);
    for (auto _ : state) {
        const int round = nextExportRound();
        int n = 0;
        for (const auto& r : s.resources) {
            ResourceFile resource;
            resource.role = PhotoKitSource::role(r.type);
            resource.originalFilename = r.originalFilename;
            resource.photoKitResourceType = r.type;
            const std::string path = "export/" + std::to_string(round) + "/" + std::to_string(n++);
            benchmark::DoNotOptimize(ArchiveResourceExporter::exportResource(
                s.files, s.identifiers, resource, path, writer, s.base / "staging",
                ArchiveWriter::ExistingFilePolicy::refuse, [&](const fs::path& file) { s.download(r, file); }));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExportFiles *
                            static_cast<int64_t>(kExportFileBytes));
}
BENCHMARK(BM_ExportResource)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportBare(benchmark::State& state) {
    ExportSetting& s = exportSetting();
    ArchiveWriter writer(s.root, false, s.access);
    for (auto _ : state) {
        const int round = nextExportRound();
        int n = 0;
        for (const auto& r : s.resources) {
            const fs::path staged = s.base / "staging" / ("bare-" + std::to_string(n));
            s.download(r, staged);
            const std::string path = "bare/" + std::to_string(round) + "/" + std::to_string(n++);
            benchmark::DoNotOptimize(writer.copyFile(staged, path, ArchiveWriter::ExistingFilePolicy::refuse));
            fs::remove(staged);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExportFiles *
                            static_cast<int64_t>(kExportFileBytes));
}
BENCHMARK(BM_ExportBare)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
