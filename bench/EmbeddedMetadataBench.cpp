/*
 * Times EmbeddedMetadata::read on a generated 12-megapixel JPEG and, beside it, a plain libvips
 * decode of the same file. Both benchmarks share one file, which benchJpeg() makes on first use:
 * libvips draws and saves the picture, then Exiv2 adds the capture tags. If a step fails, ok()
 * stays false and the benchmarks skip with an error. Making the file also starts libvips, so
 * benchJpeg() has to come before the decode's first libvips call.
 */
#include "PelorinMedia/Reading/EmbeddedMetadata.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Drops one GObject reference, so the images made so far are released on each early return of the
// constructor below.
struct Unref {
    void operator()(void* o) const {
        if (o) g_object_unref(o);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;

/// A 4000×3000 camera-like JPEG (smooth ramps with sensor-like noise, quality
/// 90, about 12 megapixels) with the usual capture tags, written once.
class TwelveMegapixelJpeg {
public:
    TwelveMegapixelJpeg() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-bench-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the pattern holds the real name only afterwards.
        // On failure dir_ stays empty and the destructor removes nothing.
        if (!mkdtemp(pattern.data())) return;
        dir_ = pattern;
        path_ = dir_ / "IMG_0001.JPG";
        if (vips_init("pelorin-bench") != 0) return;
        VipsImage *xyz = nullptr, *noise = nullptr, *x = nullptr, *y = nullptr, *xs = nullptr, *ys = nullptr,
                  *joined = nullptr, *out = nullptr;
        const int w = 4000, h = 3000;
        if (vips_xyz(&xyz, w, h, nullptr) != 0) return;
        Image xyzImage(xyz);
        if (vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 6.0, nullptr) != 0) return;
        Image noiseImage(noise);
        // Band 0 of the xyz image holds each pixel's column and band 1 its row.
        if (vips_extract_band(xyz, &x, 0, nullptr) != 0) return;
        Image xi(x);
        if (vips_extract_band(xyz, &y, 1, nullptr) != 0) return;
        Image yi(y);
        // Scales columns 0 to 3999 to the 8-bit range: 3999 * 255 / 4000 is about 254.9.
        if (vips_linear1(x, &xs, 255.0 / w, 0.0, nullptr) != 0) return;
        Image xsi(xs);
        if (vips_linear1(y, &ys, 255.0 / h, 0.0, nullptr) != 0) return;
        Image ysi(ys);
        // Red ramps across, green ramps down and blue is noise around 128. The array only borrows
        // the pointers; the wrappers above keep ownership.
        VipsImage* bands[3] = {xs, ys, noise};
        if (vips_bandjoin(bands, &joined, 3, nullptr) != 0) return;
        Image j(joined);
        if (vips_cast_uchar(joined, &out, nullptr) != 0) return;
        Image o(out);
        // libvips computes pixels on demand, so the steps above only set up the pipeline and this
        // save runs it.
        if (vips_jpegsave(out, path_.c_str(), "Q", 90, nullptr) != 0) return;
        try {
            auto image = Exiv2::ImageFactory::open(path_.string());
            image->readMetadata();
            auto& exif = image->exifData();
            exif["Exif.Image.Make"] = "Pelorin";
            exif["Exif.Image.Model"] = "Bench Camera";
            exif["Exif.Image.Orientation"] = uint16_t(1);
            exif["Exif.Photo.DateTimeOriginal"] = "2023:07:14 09:30:00";
            exif["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
            exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
            exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
            exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
            exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
            image->writeMetadata();
        } catch (const std::exception&) {
            return;
        }
        ok_ = true;
    }
    ~TwelveMegapixelJpeg() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_, path_;
    bool ok_ = false;
};

const TwelveMegapixelJpeg& benchJpeg() {
    static const TwelveMegapixelJpeg jpeg;
    return jpeg;
}

void BM_EmbeddedMetadataJpeg(benchmark::State& state) {
    const auto& jpeg = benchJpeg();
    if (!jpeg.ok()) {
        state.SkipWithError("could not write the 12-megapixel JPEG");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pelorin::EmbeddedMetadata::read(jpeg.path(), "public.jpeg"));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["fileBytes"] = double(std::filesystem::file_size(jpeg.path()));
}
BENCHMARK(BM_EmbeddedMetadataJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the read above: libvips decoding the same file at an eighth
// of its size, which is what the decode proof costs on its own.
void BM_EmbeddedMetadataJpegDecodeFloor(benchmark::State& state) {
    const auto& jpeg = benchJpeg();
    if (!jpeg.ok()) {
        state.SkipWithError("could not write the 12-megapixel JPEG");
        return;
    }
    for (auto _ : state) {
        VipsSource* source = vips_source_new_from_file(jpeg.path().c_str());
        VipsImage* image = nullptr;
        // Sequential access requires reading from top to bottom, as the strips below do.
        if (vips_jpegload_source(source, &image, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", 8, nullptr) == 0) {
            VipsRegion* region = vips_region_new(image);
            const int width = vips_image_get_width(image), height = vips_image_get_height(image);
            // Loading reads only the header; preparing each strip decodes its pixels. At 500×375
            // that makes six strips, the last 375 - 320 = 55 rows high.
            for (int top = 0; top < height; top += 64) {
                VipsRect strip{0, top, width, std::min(64, height - top)};
                benchmark::DoNotOptimize(vips_region_prepare(region, &strip));
            }
            g_object_unref(region);
            g_object_unref(image);
        }
        g_object_unref(source);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EmbeddedMetadataJpegDecodeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
