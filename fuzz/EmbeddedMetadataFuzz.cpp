// Fuzzes the embedded metadata reader with arbitrary file contents under each
// kind of declared type. Any exception other than the reader's own typed
// errors, any crash, leak or sanitizer report, and any result the shared JSON
// coder cannot write is a finding.
//
// Build and run by hand (not part of CI). clang comes from Debian's "clang"
// package (apt-get install clang; libclang-rt-14-dev brings libFuzzer):
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BUILD_FUZZ=ON -DPELORIN_SANITIZE=ON \
//       -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_BENCH=OFF
//   cmake --build build-fuzz --target embedded_metadata_fuzz -j4
//   mkdir -p fuzz-corpus && ./build-fuzz/fuzz/embedded_metadata_fuzz fuzz-corpus -max_len=262144 -rss_limit_mb=4096
//
// Seed the corpus with small JPEG, HEIC, PNG, GIF, TIFF and QuickTime files
// for faster coverage (the unit tests write such files with the same
// libraries). The first input byte picks the declared type.
//
// Decoders trip over picture sizes that random bytes seldom reach, so an
// input whose first byte has its top bit set is a recipe instead: the next
// two bytes are a width and a height of 1 to 64 pixels, the one after picks
// the JPEG quality, and every following pair of bytes overwrites one byte of
// the generated JPEG (an offset modulo its length, then the value). Such
// files are read as JPEG both with and without the decode proof.

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

const std::optional<std::string> kTypes[] = {
    std::nullopt,
    "public.jpeg",
    "public.heic",
    "public.png",
    "public.tiff",
    "com.compuserve.gif",
    "com.adobe.raw-image",
    "com.canon.cr2-raw-image",
    "com.apple.quicktime-movie",
    "public.mpeg-4",
    "public.mp3",
    "com.microsoft.waveform-audio",
    "com.microsoft.bmp",
    "org.webmproject.webp",
    "public.avif",
};

const std::filesystem::path& scratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pelorin-fuzz-" + std::to_string(getpid()) + ".bin");
    return path;
}

void readScratch(const std::optional<std::string>& type, bool decodeProof) {
    try {
        const pelorin::MetadataValue result =
            pelorin::EmbeddedMetadata::read(scratchFile(), type, pelorin::EmbeddedMetadata::ReadOptions{decodeProof});
        (void)pelorin::JSONEncoder::pelorin().encode(result);
    } catch (const pelorin::CorruptFileError&) {
    } catch (const pelorin::MediaReadError&) {
    }
}

/// A generated JPEG of a small size, damaged as the rest of the input says.
bool writeRecipe(const uint8_t* data, size_t size) {
    if (size < 4) return false;
    const int width = 1 + data[1] % 64, height = 1 + data[2] % 64;
    const double quality = 0.05 + 0.95 * (data[3] / 255.0);
    auto jpeg = pelorin::GeneratedPhoto::jpegData(data[0], width, height, quality, std::nullopt);
    if (!jpeg || jpeg->empty()) return false;
    for (size_t i = 4; i + 1 < size; i += 2) (*jpeg)[data[i] * 7919u % jpeg->size()] = data[i + 1];
    std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        if (!writeRecipe(data, size)) return 0;
        readScratch(std::string("public.jpeg"), true);
        readScratch(std::string("public.jpeg"), false);
        return 0;
    }
    const auto& type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    readScratch(type, data[0] & 0x40 ? false : true);
    return 0;
}
