// Scanning a folder library of 10,000 small JPEGs: the first scan reads every
// file's metadata; a rescan of an unchanged library must only compare sizes,
// times and inodes.
//
// Scanning 1,000 camera photos (12 MP, half JPEG and half HEIC, with a
// camera's EXIF) beside the floor of exiv2 reading the same files' metadata
// alone. The scan should reach at least half the floor's files per second on
// one worker, and more with a worker per core.

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Every library the benchmarks below construct works through this one object, so it must outlive
// them all; namespace scope gives it the life of the process.
pelorin::PosixFileSystem benchFiles;
} // namespace

namespace {

// Also the divisor behind items per second, and spread as 100 folders of 100 files by i / 100.
constexpr int kItems = 10000;

// Binary mode matters because callers search for a date by byte and write the rest back unchanged.
// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A temporary library of kItems JPEGs in 100 folders, each with its own date.
class BenchLibrary {
public:
    // Metadata is written once, to a template; the 10,000 files are then byte copies with the date
    // overwritten, which is far quicker than running exiv2 on each.
    BenchLibrary() {
        char pattern[] = "/tmp/pelorin-bench-library-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array,
        // not a string literal.
        root_ = ::mkdtemp(pattern);
        const fs::path templ = root_ / "template.jpg";
        fs::copy_file(fs::path(PELORIN_TEST_DATA_DIR) / "folderlib/tiny.jpg", templ);
        {
            // The inner block destroys the exiv2 image before the template is read back, so
            // nothing still holds the file.
            auto image = Exiv2::ImageFactory::open(templ.string());
            image->readMetadata();
            image->exifData()["Exif.Photo.DateTimeOriginal"] = "2020:01:01 00:00:00";
            image->writeMetadata();
        }
        const std::string bytes = readAll(templ);
        // The template lies inside the library root; left there, a scan would meet one photo more
        // than kItems.
        fs::remove(templ);
        // One search is enough, since each copy starts from the same bytes and so has its date at
        // the same offset.
        const auto at = bytes.find("2020:01:01 00:00:00");
        for (int i = 0; i < kItems; ++i) {
            const fs::path dir = root_ / ("folder-" + std::to_string(i / 100));
            fs::create_directories(dir);
            std::string copy = bytes;
            char date[64];
            // Days stop at 28 so the date is valid in any month. For i = 1234 this gives
            // 2020:11:03 10:34:00, in folder-12.
            std::snprintf(date, sizeof date, "2020:%02d:%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
            // Exactly 19 characters replace 19. A different length would shift the bytes after it
            // and break the lengths and offsets stored in the JPEG and its EXIF.
            copy.replace(at, 19, date, 19);
            char name[64];
            std::snprintf(name, sizeof name, "IMG_%05d.JPG", i);
            std::ofstream(dir / name, std::ios::binary) << copy;
        }
    }
    ~BenchLibrary() { fs::remove_all(root_); }
    const fs::path& root() const { return root_; }
    // Without the state folder, the next library opened on this root starts as if it had never
    // seen the photos. It does nothing if the folder is already gone.
    void forgetIndex() { fs::remove_all(root_ / pelorin::FolderPhotoLibrary::stateFolderName); }

    pelorin::SystemWallClock clock;
    pelorin::RandomIdentifierSource identifiers;

private:
    fs::path root_;
};

// Built on the first call and shared by the three benchmarks using it, so runs that filter them
// out never write the files. Call it before the timing loop, or creating the files is measured
// too.
BenchLibrary& library() {
    static BenchLibrary lib;
    return lib;
}

// The timed part is the library's whole life: construction, and destruction at the end of the loop
// body.
void BM_LibraryFirstScan(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        // Needed in each iteration, since the previous one may have left an index; paused so that
        // deleting it is not counted as scanning.
        lib.forgetIndex();
        state.ResumeTiming();
        pelorin::FolderPhotoLibrary scanned(benchFiles, lib.root(), lib.clock, lib.identifiers);
        benchmark::DoNotOptimize(&scanned);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryFirstScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LibraryRescanUnchanged(benchmark::State& state) {
    auto& lib = library();
    lib.forgetIndex();
    // Opened outside the loop, so the first scan is not timed and each iteration measures a rescan
    // alone.
    pelorin::FolderPhotoLibrary open(benchFiles, lib.root(), lib.clock, lib.identifiers);
    for (auto _ : state) open.rescan();
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryRescanUnchanged)->Unit(benchmark::kMillisecond);

/// Opening the library again in a new process: load the index, then rescan.
void BM_LibraryReopenUnchanged(benchmark::State& state) {
    auto& lib = library();
    // Starting without an index makes the result independent of which benchmark ran before. The
    // library in the block below is then built and destroyed before timing starts, to leave an
    // index for the timed openings.
    lib.forgetIndex();
    { pelorin::FolderPhotoLibrary first(benchFiles, lib.root(), lib.clock, lib.identifiers); }
    for (auto _ : state) {
        pelorin::FolderPhotoLibrary again(benchFiles, lib.root(), lib.clock, lib.identifiers);
        benchmark::DoNotOptimize(&again);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryReopenUnchanged)->Unit(benchmark::kMillisecond);

// MARK: - Camera photos

constexpr int kCameraPhotos = 1000;
constexpr int kCameraWidth = 4032, kCameraHeight = 3024;
/// The capture date every template carries; each copy gets its own in its place.
constexpr const char* kTemplateDate = "2019:06:15 12:34:56";

/// The EXIF a phone or camera writes: exposure, lens, dates with offsets and
/// sub-seconds, GPS, and (for JPEG) a thumbnail.
Exiv2::ExifData cameraExif() {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Pelorin Optics";
    exif["Exif.Image.Model"] = "Field Camera 12";
    // The casts choose the EXIF type: uint16_t is stored as a Short, uint32_t as a Long.
    exif["Exif.Image.Orientation"] = uint16_t(1);
    exif["Exif.Image.XResolution"] = Exiv2::URational(72, 1);
    exif["Exif.Image.YResolution"] = Exiv2::URational(72, 1);
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    exif["Exif.Image.Software"] = "Firmware 17.2";
    exif["Exif.Image.DateTime"] = "2019:06:15 12:35:10";
    exif["Exif.Image.Artist"] = "Bench Photographer";
    exif["Exif.Image.Copyright"] = "Public domain";
    exif["Exif.Image.YCbCrPositioning"] = uint16_t(1);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(18, 10);
    exif["Exif.Photo.ExposureProgram"] = uint16_t(2);
    exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(64);
    // This must be the one date equal to kTemplateDate. CameraLibrary::generate() replaces the
    // first match it finds, so DateTime and DateTimeDigitized differ by some seconds to keep them
    // from being patched instead.
    exif["Exif.Photo.DateTimeOriginal"] = kTemplateDate;
    exif["Exif.Photo.DateTimeDigitized"] = "2019:06:15 12:34:57";
    exif["Exif.Photo.OffsetTime"] = "+02:00";
    exif["Exif.Photo.OffsetTimeOriginal"] = "+02:00";
    exif["Exif.Photo.OffsetTimeDigitized"] = "+02:00";
    exif["Exif.Photo.SubSecTimeOriginal"] = "123";
    exif["Exif.Photo.SubSecTimeDigitized"] = "123";
    // Shutter speed and aperture are logarithmic forms of the values above: log2(250) = 7.965784
    // and 2 * log2(1.8) = 1.695994.
    exif["Exif.Photo.ShutterSpeedValue"] = Exiv2::Rational(7965784, 1000000);
    exif["Exif.Photo.ApertureValue"] = Exiv2::URational(1695994, 1000000);
    exif["Exif.Photo.BrightnessValue"] = Exiv2::Rational(8812, 1000);
    exif["Exif.Photo.ExposureBiasValue"] = Exiv2::Rational(0, 1);
    exif["Exif.Photo.MeteringMode"] = uint16_t(5);
    exif["Exif.Photo.Flash"] = uint16_t(16);
    exif["Exif.Photo.FocalLength"] = Exiv2::URational(426, 100);
    exif["Exif.Photo.ColorSpace"] = uint16_t(65535);
    exif["Exif.Photo.PixelXDimension"] = uint32_t(kCameraWidth);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(kCameraHeight);
    exif["Exif.Photo.SensingMethod"] = uint16_t(2);
    exif["Exif.Photo.ExposureMode"] = uint16_t(0);
    exif["Exif.Photo.WhiteBalance"] = uint16_t(0);
    exif["Exif.Photo.DigitalZoomRatio"] = Exiv2::URational(1, 1);
    exif["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(26);
    exif["Exif.Photo.SceneCaptureType"] = uint16_t(0);
    exif["Exif.Photo.LensMake"] = "Pelorin Optics";
    exif["Exif.Photo.LensModel"] = "Wide camera 4.26mm f/1.8";
    exif["Exif.Photo.BodySerialNumber"] = "PB-0012345";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSAltitudeRef"] = uint8_t(0);
    exif["Exif.GPSInfo.GPSAltitude"] = Exiv2::URational(3512, 100);
    exif["Exif.GPSInfo.GPSSpeedRef"] = "K";
    exif["Exif.GPSInfo.GPSSpeed"] = Exiv2::URational(0, 1);
    exif["Exif.GPSInfo.GPSImgDirectionRef"] = "T";
    exif["Exif.GPSInfo.GPSImgDirection"] = Exiv2::URational(27512, 100);
    exif["Exif.GPSInfo.GPSDateStamp"] = "2019:06:15";
    // Coordinates and the time stamp hold three rationals each, which assigning a single URational
    // cannot express, so they are parsed from text: 47 degrees, 22 minutes, 30.12 seconds.
    Exiv2::URationalValue latitude;
    latitude.read("47/1 22/1 3012/100");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
    Exiv2::URationalValue longitude;
    longitude.read("8/1 32/1 4410/100");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &longitude);
    Exiv2::URationalValue stamp;
    // GPS time is UTC: 10:34:56 is the template's 12:34:56 at +02:00.
    stamp.read("10/1 34/1 56/1");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSTimeStamp"), &stamp);
    return exif;
}

/// A drawn 12 MP scene with sensor-like noise, so the files compress to the
/// sizes a camera writes rather than to a few hundred kilobytes. RGB rows.
std::vector<uint8_t> cameraPixels() {
    const auto picture = pelorin::GeneratedPhoto::makeImage(3, kCameraWidth, kCameraHeight, 0);
    if (!picture) throw std::runtime_error("no picture");
    std::vector<uint8_t> rgb(static_cast<size_t>(kCameraWidth) * kCameraHeight * 3);
    // A fixed seed gives the same noise whenever the library is generated.
    uint32_t state = 12345;
    for (size_t i = 0, n = static_cast<size_t>(kCameraWidth) * kCameraHeight; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            state = state * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so noise runs from -8 to 7; the low bits of such a
            // generator repeat quickly. The first step from the seed gives 87628868, whose top
            // bits are 0, so the first noise is -8.
            const int noise = static_cast<int>(state >> 28) - 8;
            // The source has four bytes a pixel, blue first, so 2 - c picks red for c = 0.
            // Clamping stops dark values wrapping to bright ones: 3 - 8 becomes 0, not 251.
            rgb[i * 3 + c] = static_cast<uint8_t>(std::clamp(picture->bgrx[i * 4 + (2 - c)] + noise, 0, 255));
        }
    return rgb;
}

/// A 12 MP JPEG with the camera EXIF and a thumbnail.
std::string cameraJpeg(const std::vector<uint8_t>& rgb, const fs::path& scratch) {
    const auto thumbnail = pelorin::GeneratedPhoto::jpegData(3, 160, 120, 0.8, std::nullopt);
    if (!thumbnail || vips_init("pelorin_bench") != 0) throw std::runtime_error("no JPEG encoder");
    // libvips does not copy the pixels here, so rgb must stay alive until the image is released.
    VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), kCameraWidth, kCameraHeight, 3,
                                                  VIPS_FORMAT_UCHAR);
    // The nullptr ends the option list. The image is released before rc is checked, so a failed
    // encode does not leak it.
    const int rc = image ? vips_jpegsave(image, scratch.c_str(), "Q", 90, nullptr) : -1;
    if (image) g_object_unref(image);
    if (rc != 0) throw std::runtime_error("JPEG encoding failed");
    auto file = Exiv2::ImageFactory::open(scratch.string());
    file->readMetadata();
    file->exifData() = cameraExif();
    // Must follow the assignment above, which replaces all EXIF data and would discard a thumbnail
    // set earlier.
    Exiv2::ExifThumb(file->exifData()).setJpegThumbnail(thumbnail->data(), static_cast<long>(thumbnail->size()));
    file->writeMetadata();
    std::string bytes = readAll(scratch);
    fs::remove(scratch);
    return bytes;
}

/// A 12 MP HEIC of the same pixels with the camera EXIF.
std::string cameraHeic(const std::vector<uint8_t>& rgb, const fs::path& scratch) {
    heif_image* raw = nullptr;
    heif_image_create(kCameraWidth, kCameraHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    heif_image_add_plane(raw, heif_channel_interleaved, kCameraWidth, kCameraHeight, 8);
    int stride = 0;
    // libheif may pad its rows, so the stride can exceed the 12,096 bytes of a packed row and the
    // copy goes row by row.
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < kCameraHeight; ++y)
        std::copy_n(&rgb[static_cast<size_t>(y) * kCameraWidth * 3], kCameraWidth * 3,
                    plane + static_cast<ptrdiff_t>(y) * stride);
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok)
        throw std::runtime_error("no HEVC encoder");
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, heif_encoder_release);
    heif_encoder_set_lossy_quality(rawEncoder, 60);
    heif_encoder_set_parameter_string(rawEncoder, "preset", "ultrafast"); // generation time only
    heif_image_handle* handle = nullptr;
    if (heif_context_encode_image(context.get(), raw, rawEncoder, nullptr, &handle).code != heif_error_Ok)
        throw std::runtime_error("HEVC encoding failed");
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> owned(handle, heif_image_handle_release);
    Exiv2::Blob blob;
    // EXIF is attached to the encoded image's handle, hence after encoding and before writing the
    // file. It is stored as plain bytes, which lets the date be found and patched in the finished
    // HEIC.
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, cameraExif());
    heif_context_add_exif_metadata(context.get(), handle, blob.data(), static_cast<int>(blob.size()));
    if (heif_context_write_to_file(context.get(), scratch.c_str()).code != heif_error_Ok)
        throw std::runtime_error("HEIC write failed");
    std::string bytes = readAll(scratch);
    fs::remove(scratch);
    return bytes;
}

/// 1,000 camera photos in ten month folders, each with its own capture date;
/// generated once into the build tree and kept for later runs.
class CameraLibrary {
public:
    // A finished set is reused as it is, so a change to the generating code shows up only under a
    // new folder name.
    CameraLibrary() : root_(fs::path(PELORIN_BENCH_CACHE_DIR) / "camera-library-v5") {
        if (!fs::exists(root_ / "complete")) generate();
        // Files directly in the root, such as the marker, and the library's own state are skipped,
        // leaving just the photos.
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file() && e.path().parent_path() != root_ &&
                e.path().string().find(pelorin::FolderPhotoLibrary::stateFolderName) == std::string::npos)
                files_.push_back(e.path());
        // Directory order is unspecified; sorting makes exiv2 read the files in the same order on
        // each run.
        std::sort(files_.begin(), files_.end());
        // If photos go missing while the marker remains, nothing is regenerated and this throws on
        // each run until the folder is deleted.
        if (files_.size() != kCameraPhotos) throw std::runtime_error("camera library incomplete");
    }
    const fs::path& root() const { return root_; }
    const std::vector<fs::path>& files() const { return files_; }
    void forgetIndex() const { fs::remove_all(root_ / pelorin::FolderPhotoLibrary::stateFolderName); }

private:
    void generate() {
        // Clears what an interrupted run left behind.
        fs::remove_all(root_);
        fs::create_directories(root_);
        const std::vector<uint8_t> pixels = cameraPixels();
        const std::string templates[2] = {cameraJpeg(pixels, root_ / "template.jpg"),
                                          cameraHeic(pixels, root_ / "template.heic")};
        const char* extensions[2] = {"JPG", "HEIC"};
        for (int i = 0; i < kCameraPhotos; ++i) {
            std::string copy = templates[i % 2];
            // Searched for in each copy because the date lies at different offsets in the JPEG and
            // the HEIC.
            const auto at = copy.find(kTemplateDate);
            if (at == std::string::npos) throw std::runtime_error("template without its date");
            char date[32];
            // For i = 567 this gives 2019:06:08 15:27:09, in 2019-6/IMG_0567.HEIC. Minute and
            // second together encode i (9 * 60 + 27), so no two photos share a date.
            std::snprintf(date, sizeof date, "2019:%02d:%02d %02d:%02d:%02d", 1 + i / 100, 1 + i % 28, i % 24, i % 60,
                          (i / 60) % 60);
            copy.replace(at, 19, date, 19);
            const fs::path dir = root_ / ("2019-" + std::to_string(1 + i / 100));
            fs::create_directories(dir);
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.%s", i, extensions[i % 2]);
            std::ofstream(dir / name, std::ios::binary) << copy;
        }
        // Written last, so an interrupted generation has no marker and starts over next time.
        std::ofstream(root_ / "complete") << "done\n";
    }

    fs::path root_;
    std::vector<fs::path> files_;
};

const CameraLibrary& cameraLibrary() {
    static const CameraLibrary lib;
    return lib;
}

/// Argument: scan workers, 0 for one per core.
void BM_LibraryFirstScanCamera(benchmark::State& state) {
    const auto& lib = cameraLibrary();
    const pelorin::SystemWallClock clock;
    pelorin::RandomIdentifierSource identifiers;
    pelorin::FolderPhotoLibrary::Options options;
    options.scanWorkers = static_cast<unsigned>(state.range(0));
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.forgetIndex();
        state.ResumeTiming();
        pelorin::FolderPhotoLibrary scanned(benchFiles, lib.root(), clock, identifiers, options);
        // Fetching is timed with the scan; its count proves below that the last scan found each
        // photo.
        items = scanned.fetchAssets(pelorin::photos::FetchOptions{}).size();
    }
    if (items != kCameraPhotos) state.SkipWithError("not every photo became an item");
    state.SetItemsProcessed(state.iterations() * kCameraPhotos);
    // Reports the real number of workers instead of 0. hardware_concurrency() may return 0 when it
    // is unknown, hence the minimum of 1.
    state.counters["workers"] = options.scanWorkers != 0 ? options.scanWorkers
                                                         : std::max(1u, std::thread::hardware_concurrency());
}
// Real time is needed because the default CPU time covers the main thread and would miss work done
// on scan workers.
BENCHMARK(BM_LibraryFirstScanCamera)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

/// The same files' metadata read by exiv2 alone, one after another.
void BM_Exiv2ReadFloor(benchmark::State& state) {
    const auto& lib = cameraLibrary();
    // exiv2 opens HEIC files only once BMFF support is switched on.
    Exiv2::enableBMFF(true);
    for (auto _ : state) {
        size_t tags = 0;
        for (const auto& file : lib.files()) {
            auto image = Exiv2::ImageFactory::open(file.string());
            image->readMetadata();
            tags += image->exifData().count();
        }
        // cameraExif() sets 53 tags, so 40 a photo leaves some slack. If the 500 HEICs gave none,
        // the JPEGs' 26,500 or so would fall short of 40,000 and the floor would be rejected.
        if (tags < kCameraPhotos * 40u) state.SkipWithError("exiv2 found too few tags");
        benchmark::DoNotOptimize(tags);
    }
    state.SetItemsProcessed(state.iterations() * kCameraPhotos);
}
BENCHMARK(BM_Exiv2ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
