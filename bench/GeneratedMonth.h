#pragma once
// A month of a phone's media at its real sizes, shared by the benchmarks
// that need real bytes: 12 MP JPEG and grid HEIC photos with a sensor's
// grain, and 720p videos of two minutes (about 600 MB in all). Generated
// once, several at a time, into the benchmark cache and kept; a marker file
// says the set is complete.

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelorin::bench {

constexpr int64_t kPhotoWidth = 4032; // 12 MP, as a phone takes them
constexpr int64_t kPhotoHeight = 3024;
constexpr int kJpegs = 110;
constexpr int kHeics = 110;
constexpr int kVideos = 20;

/// The name of medium `index` in the month's "Camera" folder: the JPEGs
/// first, then the HEICs, then the videos.
std::string mediaName(int index);

struct Month {
    std::filesystem::path folder;
    int64_t bytes = 0;
    int files = 0;
};

/// The month, generated on first use. Throws what stopped the generation.
const Month& month();

} // namespace pelorin::bench
