// The HEIC decode proof, tile by tile with FFmpeg's HEVC decoder
// (BM_HeicProof), beside libheif's decode of the same files into RGB, the
// proof as it was before (BM_HeicProofLibheif): generated 12 MP grid HEICs
// of 48 tiles of 512×512, as phones store them (2.8 MB each; "set" 0), and
// the same pictures as HDR photos carrying a gain map ("set" 1: a 2016×1512
// monochrome grid of 12 more tiles, tied to the picture as its auxiliary
// image and by a tone-map item), whose tiles the proof leaves aside as
// libheif's decode does. Each runs one image at a time (threads:1) and one
// image per core (threads:N, the figure that counts: a backup proves one file
// per core). The figure compared is the process CPU time per image;
// "cpu_vs_libheif" is BM_HeicProof's over BM_HeicProofLibheif's for the same
// set at the same thread count (run both in one process, libheif first).
// "decoder_warnings" counts FFmpeg's warnings during the tile proofs.
// BM_HeicTilesLibde265 decodes the same tiles with libde265 called directly
// (no libheif, no colour conversion), the other decoder a tile proof could
// use; "ms_per_tile" gives each path's CPU per coded tile.
//
// Nearly all of the tile proof's time is FFmpeg's entropy decoding (its
// arithmetic decoder and coefficient parsing take close to nine tenths of a
// profile of these files; prediction, transforms and the in-loop filters the
// rest), which grows with the coded bytes, while libheif adds a cost per
// pixel (colour conversion, the assembled picture): the ratio is lower for
// lighter files, so "MB_per_image" is given beside it.
//
// The files are generated once into the benchmark cache folder and kept.

#include "BenchSupport.h"

#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Reading/HeicProof.h"
#include "PelorinMedia/Reading/HeifBoxes.h"
#include "PelorinMedia/Reading/MediaLibraries.h"

extern "C" {
#include <libavutil/log.h>
}
#include <libde265/de265.h>
#include <libheif/heif.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kImages = 16;
constexpr int64_t kWidth = 4032;
constexpr int64_t kHeight = 3024;

/// `kImages` 12 MP grid HEICs of `layout`, generated once into `folder` of
/// the benchmark cache.
std::vector<fs::path> generatedHeics(const std::string& folderName, const GridHeicLayout& layout) {
    const fs::path folder = fs::path(PELORIN_BENCH_CACHE_DIR) / folderName;
    std::vector<fs::path> paths;
    for (int i = 0; i < kImages; ++i) paths.push_back(folder / ("IMG_" + std::to_string(5000 + i) + ".HEIC"));
    if (!fs::exists(folder / ".complete")) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::atomic<int> next{0};
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            workers.emplace_back([&] {
                for (int i = next++; i < kImages; i = next++) {
                    const auto bytes = makeGridHeic(bench::grainyPhoto(7000 + i, kWidth, kHeight), kWidth, kHeight,
                                                    layout);
                    std::ofstream(paths[static_cast<size_t>(i)], std::ios::binary)
                        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                }
            });
        workers.clear();
        std::ofstream(folder / ".complete") << "generated\n";
    }
    return paths;
}

/// The file sets, by the benchmarks' "set" argument: phone grids, and the
/// same pictures as HDR photos with a gain map (an auxiliary image of the
/// picture and a tone-map item, as a phone writes them since 2024).
enum HeicSet : int64_t { kPlainGrids = 0, kGainMapGrids = 1 };

const std::vector<fs::path>& heicFiles(int64_t set) {
    static const std::vector<fs::path> plain = generatedHeics("heic-grid-v3", bench::phoneGridLayout());
    if (set == kPlainGrids) return plain;
    static const std::vector<fs::path> gainMap = [] {
        GridHeicLayout layout = bench::phoneGridLayout();
        layout.gainMap = HeicGainMapLayout{};
        layout.gainMap->toneMapItem = true;
        return generatedHeics("heic-gain-map-v1", layout);
    }();
    return gainMap;
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::atomic<int64_t> warnings{0};

void countWarnings(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_WARNING) ++warnings;
}

/// libheif's CPU seconds per image by file set and thread count, for the ratio.
std::map<std::pair<int64_t, int64_t>, double> libheifCpuPerImage;

int64_t oneImagePerCore() {
    return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

/// Proves every image of the file set `state.range(1)` once per iteration,
/// `state.range(0)` images at a time, each on its own thread; gives the
/// process CPU seconds per image.
double proveAll(benchmark::State& state, const std::function<bool(const fs::path&)>& proves) {
    const auto& files = heicFiles(state.range(1));
    const auto threads = static_cast<unsigned>(state.range(0));
    double cpu = 0;
    int64_t images = 0;
    for (auto _ : state) {
        const double began = processSeconds();
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> workers;
            for (unsigned t = 0; t < threads; ++t)
                workers.emplace_back([&] {
                    for (int i = next++; i < kImages; i = next++)
                        if (!proves(files[static_cast<size_t>(i)])) failed = true;
                });
        }
        cpu += processSeconds() - began;
        images += kImages;
        if (failed) {
            state.SkipWithError("a generated HEIC did not prove");
            break;
        }
    }
    const double perImage = images > 0 ? cpu / static_cast<double>(images) : 0;
    state.counters["cpu_ms_per_image"] = perImage * 1e3;
    // The proof's cost follows the coded bytes: the ratio holds for files of this weight.
    double fileBytes = 0;
    for (const fs::path& file : files) fileBytes += static_cast<double>(fs::file_size(file));
    state.counters["MB_per_image"] = fileBytes / static_cast<double>(files.size()) / 1e6;
    const auto layout = bench::phoneGridLayout();
    state.counters["ms_per_tile"] = perImage * 1e3 / (layout.columns * layout.rows);
    state.SetItemsProcessed(images);
    return perImage;
}

struct FloorContextRelease {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct FloorHandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct FloorImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

/// The proof as the reader ran it before tiles were decoded on their own:
/// libheif decodes the primary image into interleaved RGB.
bool libheifDecodesToRgb(const fs::path& file) {
    reading::mediaLibraries();
    std::unique_ptr<heif_context, FloorContextRelease> context(heif_context_alloc());
    if (!context || heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok)
        return false;
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok) return false;
    std::unique_ptr<heif_image_handle, FloorHandleRelease> handle(primary);
    heif_image* decoded = nullptr;
    const bool decodes = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                           nullptr)
                             .code == heif_error_Ok;
    std::unique_ptr<heif_image, FloorImageRelease> discard(decoded);
    return decodes;
}

struct Libde265Release {
    void operator()(de265_decoder_context* d) const { de265_free_decoder(d); }
};

/// Decodes everything `decoder` holds so far: false on an error.
bool drainLibde265(de265_decoder_context* decoder, size_t& pictures, bool ending) {
    int more = 1;
    while (more) {
        const de265_error error = de265_decode(decoder, &more);
        while (de265_get_next_picture(decoder)) ++pictures;
        if (error == DE265_ERROR_WAITING_FOR_INPUT_DATA && !ending) return true;
        if (!de265_isOK(error)) return false;
    }
    return true;
}

/// libde265 on the primary grid's tiles, straight from the file, in the
/// calling thread: true when every tile gives a picture.
bool libde265DecodesTiles(const fs::path& path) {
    const reading::HeifFile file(path);
    const auto metaBytes = reading::heifMetaBox(file);
    if (!metaBytes) return false;
    const reading::HeifMeta meta = reading::readHeifMeta(reading::BoxBytes(metaBytes->data(), metaBytes->size()));
    std::vector<uint32_t> tiles;
    for (const reading::HeifReference& reference : meta.references)
        if (reference.type == reading::fourcc("dimg") && reference.from == meta.primary) tiles = reference.to;
    if (tiles.empty() || !meta.associations.contains(tiles.front())) return false;
    std::unique_ptr<de265_decoder_context, Libde265Release> decoder(de265_new_decoder());

    // The parameter sets of the tiles' shared decoder configuration.
    size_t lengthBytes = 0;
    for (uint32_t index : meta.associations.at(tiles.front())) {
        if (index == 0 || index > meta.properties.size()) continue;
        const reading::Box& property = meta.properties[index - 1];
        if (property.type != reading::fourcc("hvcC")) continue;
        reading::BoxBytes configuration = property.payload;
        configuration.take(21);
        lengthBytes = (configuration.u8() & 3) + 1;
        for (uint32_t arrays = configuration.u8(); arrays > 0; --arrays) {
            configuration.u8();
            for (uint32_t units = configuration.u16(); units > 0; --units) {
                const reading::BoxBytes unit = configuration.take(configuration.u16());
                de265_push_NAL(decoder.get(), unit.data(), static_cast<int>(unit.remaining()), 0, nullptr);
            }
        }
        if (configuration.failed()) return false;
    }
    if (lengthBytes == 0) return false;

    size_t pictures = 0;
    std::vector<uint8_t> coded;
    for (uint32_t tile : tiles) {
        const auto location = meta.locations.find(tile);
        if (location == meta.locations.end()) return false;
        coded.clear();
        for (const reading::HeifExtent& extent : location->second.extents) {
            coded.resize(coded.size() + extent.length);
            if (!file.readInto(extent.offset, extent.length, coded.data() + coded.size() - extent.length))
                return false;
        }
        reading::BoxBytes units(coded.data(), coded.size());
        while (units.remaining() > 0) {
            const reading::BoxBytes unit = units.take(units.number(lengthBytes));
            if (units.failed()) return false;
            de265_push_NAL(decoder.get(), unit.data(), static_cast<int>(unit.remaining()), 0, nullptr);
        }
        de265_push_end_of_frame(decoder.get());
        if (!drainLibde265(decoder.get(), pictures, false)) return false;
    }
    de265_flush_data(decoder.get());
    return drainLibde265(decoder.get(), pictures, true) && pictures == tiles.size();
}

void BM_HeicProofLibheif(benchmark::State& state) {
    libheifCpuPerImage[{state.range(1), state.range(0)}] = proveAll(state, libheifDecodesToRgb);
}
BENCHMARK(BM_HeicProofLibheif)
    ->ArgNames({"threads", "set"})
    ->ArgsProduct({{1, oneImagePerCore()}, {kPlainGrids, kGainMapGrids}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

/// Gives "cpu_vs_libheif": `perImage` over libheif's CPU per image of the
/// same files at the same thread count, when that ran earlier in this process.
void reportAgainstLibheif(benchmark::State& state, double perImage) {
    if (const auto libheif = libheifCpuPerImage.find({state.range(1), state.range(0)});
        libheif != libheifCpuPerImage.end() && libheif->second > 0)
        state.counters["cpu_vs_libheif"] = perImage / libheif->second;
}

void BM_HeicProof(benchmark::State& state) {
    warnings = 0;
    av_log_set_callback(countWarnings);
    const double perImage = proveAll(state, [](const fs::path& file) {
        const reading::HeifFile boxes(file);
        return reading::proveHeicTiles(boxes, {}) == reading::HeicProofVerdict::proven;
    });
    av_log_set_callback(av_log_default_callback);
    state.counters["decoder_warnings"] = static_cast<double>(warnings);
    reportAgainstLibheif(state, perImage);
}
BENCHMARK(BM_HeicProof)
    ->ArgNames({"threads", "set"})
    ->ArgsProduct({{1, oneImagePerCore()}, {kPlainGrids, kGainMapGrids}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_HeicTilesLibde265(benchmark::State& state) {
    const double perImage = proveAll(state, libde265DecodesTiles);
    reportAgainstLibheif(state, perImage);
}
BENCHMARK(BM_HeicTilesLibde265)
    ->ArgNames({"threads", "set"})
    ->ArgsProduct({{1, oneImagePerCore()}, {kPlainGrids}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
