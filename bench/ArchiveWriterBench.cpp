// The archive writer's costs: publishing (hash while writing, sync, link)
// against a bare SHA-256 of the same bytes, one root proof, and one 256 KiB
// read through the verified handle, the cost of every phone request.
//
// The archive lives on tmpfs (/dev/shm) when there is one, so the figures are
// the writer's own and not the disk's.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

// Must stay a whole multiple of `chunkBytes`, because the publishing source takes full chunks
// without checking what is left. Here that makes 256 chunks.
constexpr size_t publishBytes = size_t(256) << 20;
constexpr size_t chunkBytes = size_t(1) << 20;

/// A registered archive in a fresh folder, removed at the end.
struct BenchArchive {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    FolderBookmarks folders{"/"};
    // Built from the three members above. Members are initialised in declaration order, so it must
    // stay below them and above `root`.
    ArchiveRoot::Access access{files, identifiers, folders};
    fs::path folder;
    ArchiveRoot root;

    BenchArchive() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        // The process number keeps two running benchmarks apart. Within one process the name is
        // always the same, so only one `BenchArchive` may exist at a time.
        folder = base / ("pelorin-bench-archive-" + std::to_string(::getpid()));
        // Clears what a killed process with the same number may have left, since its destructor
        // never ran.
        fs::remove_all(folder);
        fs::create_directories(folder);
        root = ArchiveRoot::registerFolder(folder, {UUID::newFrom(identifiers), UUID::newFrom(identifiers)}, access);
    }
    ~BenchArchive() { fs::remove_all(folder); }
};

// Built on the first call and kept for the whole process. Callers fetch it before their timed
// loop, so generating it isn't measured.
const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(publishBytes);
        // Any seed but zero will do: shifts and exclusive-ors of zero stay zero, which would fill
        // the payload with zeros.
        uint32_t x = 2463534242u;
        for (auto& b : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return out;
    }();
    return bytes;
}

void BM_Sha256Raw(benchmark::State& state) {
    const auto& bytes = payload();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256Raw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PublishThroughput(benchmark::State& state) {
    const auto& bytes = payload();
    BenchArchive archive;
    ArchiveWriter writer(archive.root, false, archive.access);
    int round = 0;
    for (auto _ : state) {
        // A new name each round, since the policy passed below is to refuse a file that exists.
        const std::string name = "published/" + std::to_string(round++);
        size_t offset = 0;
        benchmark::DoNotOptimize(writer.publish(name, ArchiveWriter::ExistingFilePolicy::refuse,
                                                [&]() -> std::optional<std::span<const uint8_t>> {
                                                    // Ends the stream: calls 1 to 256 each give 1 MiB,
                                                    // and the next one finds the offset at the end.
                                                    if (offset == bytes.size()) return std::nullopt;
                                                    const auto chunk =
                                                        std::span(bytes).subspan(offset, chunkBytes);
                                                    offset += chunk.size();
                                                    return chunk;
                                                }));
        // Removal is kept out of the timing, but must happen every round, or each would leave
        // another 256 MiB in what may be a memory-backed folder.
        state.PauseTiming();
        fs::remove(archive.folder / name);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// Real time: the hash runs on a second thread beside the writes.
BENCHMARK(BM_PublishThroughput)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RootProof(benchmark::State& state) {
    BenchArchive archive;
    // Made once outside the loop, so an iteration costs one `validate()` and no construction.
    ArchiveWriter reader(archive.root, true, archive.access);
    for (auto _ : state) reader.validate();
}
BENCHMARK(BM_RootProof)->Unit(benchmark::kMicrosecond);

void BM_VerifiedRead256K(benchmark::State& state) {
    BenchArchive archive;
    const std::span<const uint8_t> file(payload().data(), size_t(16) << 20);
    ResourceFile resource;
    resource.relativePath = "resources/photo.heic";
    {
        // The inner scope destroys this writer before the reader is made on the same root.
        ArchiveWriter writer(archive.root, false, archive.access);
        const auto published = writer.write(file, *resource.relativePath, ArchiveWriter::ExistingFilePolicy::refuse);
        // The size and digest come from the write itself, so the resource describes exactly the
        // bytes that were stored.
        resource.byteSize = published.byteSize;
        resource.sha256 = published.sha256;
    }
    ArchiveWriter reader(archive.root, true, archive.access);
    // The loop runs inside the callback, so obtaining the verified handle is paid once and only
    // the reads are timed.
    reader.withVerifiedResource(resource, [&](VerifiedArchiveResource& handle) {
        constexpr int64_t piece = 256 * 1024;
        int64_t offset = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(handle.read(offset, piece));
            // Goes back to 0 after 64 reads, as 16 MiB is exactly 64 pieces; every read is
            // therefore a full 256 KiB.
            offset = (offset + piece) % handle.byteSize();
        }
        state.SetBytesProcessed(state.iterations() * piece);
    });
}
BENCHMARK(BM_VerifiedRead256K)->Unit(benchmark::kMicrosecond);

} // namespace
