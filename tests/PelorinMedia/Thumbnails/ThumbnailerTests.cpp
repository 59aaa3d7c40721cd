/*
 * Checks that thumbnails are made from stored photos and movies, cached under predictable names,
 * and refused with an error when the source cannot be used. Each test gets a temporary library
 * folder, writes a source picture into it, describes it with a record and asks the thumbnailer for
 * an entry. The helpers then judge the result from outside, by reading the JPEG's size, its
 * quantisation table or its pixels. Later tests add parallel requests, failing file system calls
 * and pictures held in memory. A source must be written before its thumbnail is asked for, unless
 * the entry is already cached.
 */
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/FileSystemError.h"

#include "FaultInjectingFileSystem.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <thread>

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

// Reads the file whole, in binary mode so that no byte is translated. A file that cannot be opened
// gives an empty string.
std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Size {
    // Zero by zero stands for a picture that could not be read, so it fails a comparison with any
    // real size.
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

/// The pixel size of a JPEG read back by libvips (no orientation applied).
Size jpegSize(const fs::path& file) {
    VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
    if (!image) {
        // libvips keeps its messages in a shared buffer; without this the text would turn up in a
        // later error.
        vips_error_clear();
        return {};
    }
    const Size size{vips_image_get_width(image), vips_image_get_height(image)};
    // The caller owns the reference returned by the load, so it is released once both sizes are
    // copied out.
    g_object_unref(image);
    return size;
}

/// The mean of one 3×3 patch of the thumbnail's red, green and blue.
std::array<int, 3> colourAt(const ThumbnailImage& image, double fx, double fy) {
    // fx and fy run from 0 to 1 across the picture. For 40×30 pixels, 0.5 and 0.5 give column 19
    // and row 14, since 19.5 and 14.5 are cut down.
    const int cx = static_cast<int>(fx * (image.width - 1)), cy = static_cast<int>(fy * (image.height - 1));
    std::array<int, 3> sum{};
    int n = 0;
    // The patch is clipped at the borders, so n counts the pixels really read: nine inside the
    // picture, four in a corner. Rows are packed with three bytes a pixel and no padding.
    for (int y = std::max(0, cy - 1); y <= std::min(image.height - 1, cy + 1); ++y)
        for (int x = std::max(0, cx - 1); x <= std::min(image.width - 1, cx + 1); ++x, ++n)
            for (int c = 0; c < 3; ++c) sum[c] += image.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + c];
    for (int& v : sum) v /= n;
    return sum;
}

/// The JPEG's first (luminance) quantisation table's entries summed.
int lumaTableSum(const std::string& jpeg) {
    // Starts after the two-byte start marker and steps from segment to segment. Each has 0xFF, a
    // marker byte and a two-byte big-endian length.
    for (size_t i = 2; i + 4 < jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return -1;
        const unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
        const size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
        // 0xDB marks a quantisation table segment. The high half of its first byte is the
        // precision, and zero means one byte per entry, which the 64-byte loop below depends on.
        if (marker == 0xDB && (static_cast<unsigned char>(jpeg[i + 4]) & 0xF0) == 0) {
            int sum = 0;
            // The file stores the entries in zigzag order. A sum does not depend on order, so it
            // can be compared with a table written row by row.
            for (size_t k = 0; k < 64; ++k) sum += static_cast<unsigned char>(jpeg[i + 5 + k]);
            return sum;
        }
        // The length counts its own two bytes but not the marker's two, hence the extra 2.
        i += 2 + length;
    }
    // No real table can sum to -1, because 64 entries of at least 1 give 64 or more.
    return -1;
}

/// The same sum for the standard luminance table at `quality` (libjpeg's scaling).
int expectedLumaSum(int quality) {
    static constexpr int standard[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // Quality must be from 1 to 100. Quality 70 gives a scale of 60, so the first entry, 16,
    // becomes (960 + 50) / 100 = 10; quality 85 gives 30, and the same entry becomes 5.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    int sum = 0;
    // Adding 50 rounds to the nearest whole number. The clamp keeps an entry within one byte and
    // above zero, which matters at quality 100, where the scale is 0.
    for (int v : standard) sum += std::clamp((v * scale + 50) / 100, 1, 255);
    return sum;
}

// Gives each test its own library and thumbnailer. The members are initialised in the order they
// are declared, and each uses the one before it, so the order must stay. The library is a
// subfolder of the temporary folder, which leaves room for files that lie outside it.
class ThumbnailerTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir.path() / "copy";
    Thumbnailer thumbnailer{LibraryLayout(root), systemFiles(), systemIdentifiers()};

    void SetUp() override { fs::create_directories(root / "Library"); }

    /// An item of `kind` whose one original file is `name` under "Library".
    AssetRecord item(const std::string& id, const std::string& name, MediaKind kind = MediaKind::photo) {
        // The digest is left unset, so entries for this record have no "~" part unless a test
        // fills it in.
        AssetRecord record;
        record.id = id;
        record.kind = kind;
        ResourceFile file;
        file.role = ResourceRole::original;
        file.originalFilename = name;
        file.relativePath = "Library/" + name;
        record.resources.push_back(file);
        return record;
    }
    fs::path file(const std::string& name) { return root / "Library" / name; }
};

TEST_F(ThumbnailerTest, EntriesAreNamedAfterTheItemAndItsPictureInTheirSizeFolder) {
    // 64 hex digits, of which the first 16 go into the name.
    const std::string digest = "0123456789abcdef" + std::string(48, 'e');
    EXPECT_EQ(Thumbnailer::fileName("A/B:C", std::nullopt), "A_B_C.jpg");
    EXPECT_EQ(Thumbnailer::fileName("plain", std::nullopt), "plain.jpg");
    EXPECT_EQ(Thumbnailer::fileName("A/B:C", digest), "A_B_C~0123456789abcdef.jpg");
    // A digest is catalog input: one that is not hex never reaches the name.
    EXPECT_EQ(Thumbnailer::fileName("A", "../../../../etc/passwd0123456789"), "A.jpg");
    // Hex, but with four digits too short to supply the 16, so it is left out as well.
    EXPECT_EQ(Thumbnailer::fileName("A", "0123"), "A.jpg");
    AssetRecord record = item("U/L0/001", "IMG_1.JPG");
    EXPECT_EQ(Thumbnailer::relativePath(record, ThumbnailSize::small), ".pelorin/thumbnails/256/U_L0_001.jpg");
    record.resources[0].sha256 = digest;
    EXPECT_EQ(Thumbnailer::relativePath(record, ThumbnailSize::large),
              ".pelorin/thumbnails/1600/U_L0_001~0123456789abcdef.jpg");
    // The edited file is the picture once there is one.
    ResourceFile edit = record.resources[0];
    // The edit is appended after the original, so it must be chosen by its role and not by its
    // position.
    edit.role = ResourceRole::edited;
    edit.relativePath = "Library/IMG_E1.JPG";
    edit.sha256 = "fedcba9876543210" + std::string(48, 'e');
    record.resources.push_back(edit);
    EXPECT_EQ(Thumbnailer::relativePath(record, ThumbnailSize::large),
              ".pelorin/thumbnails/1600/U_L0_001~fedcba9876543210.jpg");
    EXPECT_EQ(Thumbnailer::quality(ThumbnailSize::small), 0.7);
    EXPECT_EQ(Thumbnailer::quality(ThumbnailSize::large), 0.85);
}

TEST_F(ThumbnailerTest, ATurnedPhotoComesOutUprightInBothSizesAndItsQuality) {
    ASSERT_TRUE(writeJpeg(file("IMG_1.JPG"), 4000, 3000));
    ASSERT_TRUE(addPhotoTags(file("IMG_1.JPG"))); // orientation 6
    const AssetRecord record = item("U/L0/001", "IMG_1.JPG");
    struct Case {
        ThumbnailSize size;
        Size expected;
        int quality;
    };
    // Turned upright, the picture is 3000×4000. The longer side is fitted to the size: 256 / 4000
    // of 3000 is 192, and 1600 / 4000 of it is 1200. The size is read without applying
    // orientation, so the pixels themselves must have been turned.
    for (const Case& c : {Case{ThumbnailSize::small, {192, 256}, 70}, Case{ThumbnailSize::large, {1200, 1600}, 85}}) {
        const fs::path made = thumbnailer.thumbnail(record, c.size);
        EXPECT_EQ(made, root / Thumbnailer::relativePath(record, c.size));
        EXPECT_EQ(jpegSize(made), c.expected) << pixels(c.size);
        EXPECT_EQ(lumaTableSum(bytesOf(made)), expectedLumaSum(c.quality)) << pixels(c.size);
    }
    // A hit opens nothing: the source may be gone.
    fs::remove(file("IMG_1.JPG"));
    EXPECT_EQ(thumbnailer.thumbnail(record, ThumbnailSize::small),
              root / Thumbnailer::relativePath(record, ThumbnailSize::small));
}

// A picture changed since its thumbnail was made (an edit copied again) has
// a new digest: it gets a thumbnail of its own, made from the new file, while
// the old version's entry still answers for the old digest.
TEST_F(ThumbnailerTest, ANewVersionOfThePictureGetsAThumbnailOfItsOwn) {
    ASSERT_TRUE(writeJpeg(file("IMG_1.JPG"), 300, 200));
    AssetRecord record = item("U/L0/001", "IMG_1.JPG");
    record.resources[0].sha256 = crypto::sha256Hex(bytesOf(file("IMG_1.JPG")));
    const fs::path before = thumbnailer.thumbnail(record, ThumbnailSize::small);
    // 200 × 256 / 300 is 170.67, rounded to 171.
    EXPECT_EQ(jpegSize(before), (Size{256, 171}));

    fs::remove(file("IMG_1.JPG"));
    // Width and height are swapped, so the thumbnail's shape tells which version it was made from.
    ASSERT_TRUE(writeJpeg(file("IMG_1.JPG"), 200, 300));
    AssetRecord edited = record;
    edited.resources[0].sha256 = crypto::sha256Hex(bytesOf(file("IMG_1.JPG")));
    const fs::path after = thumbnailer.thumbnail(edited, ThumbnailSize::small);
    EXPECT_NE(after, before);
    EXPECT_EQ(jpegSize(after), (Size{171, 256})) << "made from the file as it is now";
    // The file on disk is now the portrait one, yet the old digest still names the landscape
    // entry, which is returned without being made again.
    EXPECT_EQ(thumbnailer.thumbnail(record, ThumbnailSize::small), before);
    EXPECT_EQ(jpegSize(before), (Size{256, 171}));
}

TEST_F(ThumbnailerTest, EveryKindOfSourceGivesABoundedJpegOrAnErrorAndNoFile) {
    // One row per kind of source. Pictures smaller than the limit keep their size, as the 64×48
    // and 40×30 rows show.
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> make; // false: this machine cannot make it
        const char* name;
        MediaKind kind;
        Size expected; // {0,0}: must fail
    };
    const std::vector<Case> cases = {
        {"a HEIC", [](const fs::path& f) { return writeHeic(f, false); }, "H.HEIC", MediaKind::photo, {64, 48}},
        {"a PNG with alpha",
         [](const fs::path& f) {
             // The hidden colour is black, so a thumbnail that merely dropped the alpha would come
             // out black and not white.
             std::vector<std::uint8_t> rgba(40 * 30 * 4, 0); // fully transparent
             VipsImage* image = vips_image_new_from_memory_copy(rgba.data(), rgba.size(), 40, 30, 4, VIPS_FORMAT_UCHAR);
             image->Type = VIPS_INTERPRETATION_sRGB;
             const bool ok = vips_pngsave(image, f.c_str(), nullptr) == 0;
             g_object_unref(image);
             return ok;
         },
         "A.png",
         MediaKind::photo,
         {40, 30}},
        {"a portrait movie shorter than half a second",
         [](const fs::path& f) { return writeRotatedMovie(f, 64, 48, 90); },
         "P.MOV",
         MediaKind::video,
         {48, 64}},
        {"a movie file of a photo item",
         [](const fs::path& f) { return writeQuickTimeMovie(f); },
         "L.mov",
         MediaKind::photo,
         {64, 48}},
        {"an unknown extension",
         [](const fs::path& f) { return writeJpeg(f, 300, 200); },
         "J.weird",
         MediaKind::photo,
         {256, 171}},
        {"a corrupt JPEG",
         [](const fs::path& f) {
             // Begins like a JPEG, but the next two bytes, "xx", declare a segment of 30840 bytes
             // in a file of 504.
             writeBytes(f, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(500, 'x'));
             return true;
         },
         "C.JPG",
         MediaKind::photo,
         {0, 0}},
        {"a corrupt movie",
         [](const fs::path& f) {
             writeBytes(f, std::string(500, 'x'));
             return true;
         },
         "C.MOV",
         MediaKind::video,
         {0, 0}},
    };
    for (const Case& c : cases) {
        if (!c.make(file(c.name))) continue; // no encoder for it here
        // The id contains the file name, so no case can be answered by another's cached entry.
        const AssetRecord record = item(std::string("id-") + c.name, c.name, c.kind);
        const fs::path target = root / Thumbnailer::relativePath(record, ThumbnailSize::small);
        if (c.expected.width == 0) {
            EXPECT_THROW(thumbnailer.thumbnail(record, ThumbnailSize::small), Error) << c.what;
            EXPECT_FALSE(fs::exists(target)) << c.what;
            continue;
        }
        EXPECT_EQ(jpegSize(thumbnailer.thumbnail(record, ThumbnailSize::small)), c.expected) << c.what;
    }
    // The transparent PNG is laid on white.
    const ThumbnailImage png = Thumbnailer::downsample(file("A.png"), 256);
    // The mean is cut down to a whole number, so 255 is reached only if every pixel of the patch
    // is pure white.
    EXPECT_EQ(colourAt(png, 0.5, 0.5), (std::array<int, 3>{255, 255, 255}));
    // Nothing but finished JPEGs in the cache.
    for (const auto& e : fs::recursive_directory_iterator(root / ".pelorin" / "thumbnails"))
        if (e.is_regular_file()) {
            EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
        }
}

TEST_F(ThumbnailerTest, AnItemWithoutAStoredFileFailsAsFileNotFound) {
    AssetRecord none = item("N", "N.JPG");
    // The record still has its resource, but no path to a file.
    none.resources[0].relativePath.reset();
    // Caught by hand because the error's code is checked too, which EXPECT_THROW cannot do.
    try {
        thumbnailer.thumbnail(none, ThumbnailSize::large);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_TRUE(fs::is_directory(root / ".pelorin" / "thumbnails" / "1600")) << "made before the source is looked at";

    AssetRecord outside = item("O", "O.JPG");
    outside.resources[0].relativePath = "../O.JPG";
    // The picture really exists and is readable, so the refusal comes from its place outside the
    // library and not from a missing file.
    ASSERT_TRUE(writeJpeg(dir.path() / "O.JPG", 32, 32));
    EXPECT_THROW(thumbnailer.thumbnail(outside, ThumbnailSize::small), CorruptFileError);
    // Here the path stays inside the library and only the link leads out, so checking the path's
    // text would not be enough.
    fs::create_symlink(dir.path() / "O.JPG", file("link.JPG"));
    EXPECT_THROW(thumbnailer.thumbnail(item("K", "link.JPG"), ThumbnailSize::small), CorruptFileError)
        << "a link is never followed";
}

TEST_F(ThumbnailerTest, ParallelRequestsForOneEntryLeaveOneWholeJpeg) {
    ASSERT_TRUE(writeJpeg(file("B.JPG"), 1200, 900));
    const AssetRecord record = item("B", "B.JPG");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            // An exception that left a thread's function would end the whole test program, so it
            // is counted here and reported after the join.
            try {
                thumbnailer.thumbnail(record, ThumbnailSize::small);
            } catch (...) {
                ++failures;
            }
        });
    // The threads use locals by reference, so all must finish before the results are read or the
    // test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const fs::path folder = root / ".pelorin" / "thumbnails" / "256";
    // Counts whatever is in the folder, so a leftover temporary file fails this as surely as a
    // second entry would.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(jpegSize(folder / "B.jpg"), (Size{256, 192}));
}

TEST_F(ThumbnailerTest, AFailedWriteLeavesNoEntryAndNoTemporaryFileAndTheNextRequestMakesItWhole) {
    ASSERT_TRUE(writeJpeg(file("C.JPG"), 1200, 900));
    const AssetRecord record = item("C", "C.JPG");
    const fs::path folder = root / ".pelorin" / "thumbnails" / "256";
    using Call = FaultInjectingFileSystem::Call;
    // Each of these calls is made while an entry is being stored, so failing them in turn breaks
    // the work at different stages.
    for (const Call failing : {Call::write, Call::sync, Call::link}) {
        SCOPED_TRACE(static_cast<int>(failing));
        // A new wrapper for each round, so a fault set in one round cannot reach the next.
        FaultInjectingFileSystem faulty(systemFiles());
        faulty.failCall(failing, 1, EIO);
        Thumbnailer broken(LibraryLayout(root), faulty, systemIdentifiers());
        EXPECT_THROW(broken.thumbnail(record, ThumbnailSize::small), FileSystemError);
        // Looking into a missing folder would throw, so this also needs the size folder to outlive
        // the failure.
        EXPECT_TRUE(fs::is_empty(folder)) << "neither the entry nor a temporary file";
    }
    // The fixture's own thumbnailer shares the library but not the faults, so it shows that the
    // failed attempts left nothing in the way.
    EXPECT_EQ(jpegSize(thumbnailer.thumbnail(record, ThumbnailSize::small)), (Size{256, 192}));
}

TEST_F(ThumbnailerTest, PicturesInMemoryAreShrunkOnLoadAndRefusedWhenTheyDeclareTooManyPixels) {
    ASSERT_TRUE(writePng(file("big.png"), 2000, 1500));
    ASSERT_TRUE(writeHeic(file("small.heic"), false));
    const std::string png = bytesOf(file("big.png"));
    // The span only points into the string, which must outlive each use of it.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    // 2000 × 1500 is exactly 3,000,000 pixels, so the limit itself is still allowed.
    const ThumbnailImage image = Thumbnailer::downsample(bytes, 256, 3'000'000);
    EXPECT_EQ((Size{image.width, image.height}), (Size{256, 192}));
    // One pixel fewer allowed than declared: refused before decoding.
    EXPECT_THROW(Thumbnailer::downsample(bytes, 256, 2'999'999), CorruptFileError);
    const std::string heic = bytesOf(file("small.heic"));
    const ThumbnailImage fromHeic = Thumbnailer::downsample(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(heic.data()), heic.size()), 1600);
    // Far below the limit of 1600, so it keeps its own size and is not enlarged.
    EXPECT_EQ((Size{fromHeic.width, fromHeic.height}), (Size{64, 48}));
    const std::string junk = "not a picture";
    // Bytes in no known picture format give the same error as a picture with too many pixels.
    EXPECT_THROW(Thumbnailer::downsample(std::span<const std::uint8_t>(
                                             reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
                                         256),
                 CorruptFileError);
}

} // namespace
} // namespace pelorin::test
