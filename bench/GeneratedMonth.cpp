/*
 * Builds the cached media set on the first call to month() and measures it. Worker threads draw
 * indexes from one shared counter, and each index alone decides a medium's format, seed and file
 * name. The marker is written only after all workers have ended without a reported error, so an
 * interrupted run is generated again from the start.
 */
#include "GeneratedMonth.h"

#include "BenchSupport.h"

#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pelorin::bench {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kVideoWidth = 1280;
constexpr int64_t kVideoHeight = 720;
constexpr double kVideoSeconds = 120;
constexpr int kVideoFramesPerSecond = 30;

void writeJpeg(const std::vector<uint8_t>& rgb, const fs::path& file) {
    // libvips reads these pixels in place, so `rgb` must outlive the image. Three bytes per pixel
    // make 4032 × 3024 × 3 = 36,578,304 bytes.
    VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), static_cast<int>(kPhotoWidth),
                                                  static_cast<int>(kPhotoHeight), 3, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("no JPEG image");
    const int failed = vips_jpegsave(image, file.c_str(), "Q", 90, nullptr);
    // Released before the result is checked, so the throwing path doesn't leak the image.
    g_object_unref(image);
    if (failed) throw std::runtime_error("JPEG encoding failed");
}

/// A phone's HEIC: the picture in 512-pixel HEVC tiles under a grid.
void writeHeic(const std::vector<uint8_t>& rgb, const fs::path& file) {
    const std::vector<uint8_t> bytes = makeGridHeic(rgb, kPhotoWidth, kPhotoHeight, phoneGridLayout());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The ranges must match those of mediaName: 0–109 JPEG, 110–219 HEIC, 220–239 video.
void writeMedium(int index, const fs::path& file) {
    if (index < kJpegs) {
        writeJpeg(grainyPhoto(index, kPhotoWidth, kPhotoHeight), file);
    } else if (index < kJpegs + kHeics) {
        writeHeic(grainyPhoto(index, kPhotoWidth, kPhotoHeight), file);
    } else {
        PosixFileSystem files;
        RandomIdentifierSource identifiers;
        GeneratedVideo::write(files, identifiers, index, file, kVideoWidth, kVideoHeight, kVideoSeconds,
                              kVideoFramesPerSecond);
    }
}

} // namespace

std::string mediaName(int index) {
    if (index < kJpegs) return "IMG_" + std::to_string(1000 + index) + ".JPG";
    if (index < kJpegs + kHeics) return "IMG_" + std::to_string(1000 + index) + ".HEIC";
    return "IMG_" + std::to_string(1000 + index) + ".MOV";
}

const Month& month() {
    // A static local is initialised once even with concurrent callers; if the lambda throws, the
    // next call tries again.
    static const Month made = [] {
        Month m;
        m.folder = fs::path(PELORIN_BENCH_CACHE_DIR) / "backup-month-v2";
        const fs::path done = m.folder / ".complete";
        // An existing marker skips generation, so changed sizes or counts need a new folder name.
        if (!fs::exists(done)) {
            if (vips_init("pelorin-bench") != 0) throw std::runtime_error("libvips did not start");
            fs::remove_all(m.folder);
            fs::create_directories(m.folder / "Camera");
            std::atomic<int> next{0};
            std::mutex failedMutex;
            std::string failed;
            std::vector<std::jthread> workers;
            const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&] {
                    // The atomic increment gives each index to one worker only.
                    for (int i = next++; i < kJpegs + kHeics + kVideos; i = next++) {
                        try {
                            writeMedium(i, m.folder / "Camera" / mediaName(i));
                        } catch (const std::exception& e) {
                            // An exception leaving a thread would end the process, so its text is
                            // kept; the last failure wins.
                            std::lock_guard lock(failedMutex);
                            failed = e.what();
                        }
                    }
                });
            }
            // Destroying the jthreads joins them, which must happen before `failed` is read.
            workers.clear();
            if (!failed.empty()) throw std::runtime_error(failed);
            std::ofstream(done) << "generated\n";
        }
        // Measured from disk, whether the set is new or cached.
        for (int i = 0; i < kJpegs + kHeics + kVideos; ++i) {
            m.bytes += static_cast<int64_t>(fs::file_size(m.folder / "Camera" / mediaName(i)));
            ++m.files;
        }
        return m;
    }();
    return made;
}

} // namespace pelorin::bench
