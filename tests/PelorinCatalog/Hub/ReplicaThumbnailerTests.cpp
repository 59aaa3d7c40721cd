// Thumbnails made from verified copies on a destination of a real hub: items
// of several kinds are backed up through a plan run, then asked for at both
// sizes, with the drive present and unplugged, from many threads at once, and
// with stored bytes that are no image or declare a giant one.

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "Execution/ExecutionTestSupport.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/ChunkResourceSource.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Kind = ReplicaThumbnailer::Failure::Kind;

// Backs up a set of small items to a fake drive and checks the JPEG thumbnails made from the
// stored copies. ItemSource plays the photo library; the fixture's SetUp adds a destination, runs
// a chunk of the source's items onto it and imports the result into the hub, from which the tests
// take their asset records. Requests then go through ReplicaThumbnailer, whose results land in the
// hub's thumbnails folder, so tests inspect that folder as well as the returned path. Thumbnailers
// made on the same hub share that folder, which matters wherever a test expects a fresh decode.
std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The PNG chunk CRC (ISO 3309), for a hand-made header.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // Without the cast a byte such as 0x89 could be a negative char, and its sign extension
        // would disturb the upper 24 bits.
        c ^= static_cast<unsigned char>(ch);
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG stores integers: 100,000 is 0x000186A0 and becomes 00 01 86
// A0. The casts drop the higher bits.
std::string bigEndian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the checksum covers the type and the data but not
// the length.
std::string pngChunk(std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(crc32(body));
}

/// A small PNG whose header declares 100,000 × 100,000 pixels: decoding it
/// whole would need 30 GB.
std::string decompressionBomb() {
    // The five trailing bytes say 8 bits per sample, RGB, and default compression, filter and
    // interlace. That is 3 bytes per pixel, hence 10^10 pixels × 3 = 30 GB.
    const std::string ihdr = bigEndian(100'000) + bigEndian(100'000) + std::string{8, 2, 0, 0, 0};
    // One stored (uncompressed) zlib block of a few zero bytes.
    const std::string idat{0x78, 0x01, 0x01, 0x04, 0x00, static_cast<char>(0xFB), static_cast<char>(0xFF), 0, 0, 0,
                           0,    0x00, 0x04, 0x00, 0x01};
    // The chunks carry correct lengths and checksums, so a refusal cannot be put down to a broken
    // checksum.
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

/// A library whose items and resource bytes the test sets.
class ItemSource final : public ChunkResourceSource {
public:
    explicit ItemSource(UUID library) : library_(library) {}

    struct Resource {
        ResourceRole role = ResourceRole::original;
        std::string name;
        std::optional<std::string> uti;
        std::string bytes;
    };
    void add(const std::string& id, MediaKind kind, std::vector<Resource> resources, double seconds) {
        AssetRecord r = test::makeAsset(id, seconds);
        r.kind = kind;
        r.resources.clear();
        for (const Resource& resource : resources) {
            // No digest is set here; the records the tests later read from the hub have theirs
            // from the backup run.
            ResourceFile f;
            f.role = resource.role;
            f.originalFilename = resource.name;
            f.uti = resource.uti;
            f.byteSize = static_cast<int64_t>(resource.bytes.size());
            r.resources.push_back(f);
        }
        r.photoKitMetadata = MetadataValue::object({});
        // Taken only once the record is complete, so both maps change together under one lock.
        // Adding an id again replaces its record and its bytes.
        std::lock_guard lock(mutex_);
        records_[id] = r;
        contents_[id] = std::move(resources);
    }
    // The map orders the records by id, not by when they were added, so "badMovie" comes first.
    std::vector<AssetRecord> all() const {
        std::lock_guard lock(mutex_);
        std::vector<AssetRecord> out;
        for (const auto& [id, r] : records_) out.push_back(r);
        return out;
    }

    UUID sourceLibraryID() const override { return library_; }
    void validate() override {}
    // Ids the library does not hold are left out of the result rather than reported.
    std::vector<AssetRecord> scan(const std::set<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        std::vector<AssetRecord> out;
        for (const auto& id : ids)
            if (records_.contains(id)) out.push_back(records_.at(id));
        return out;
    }
    // The index counts into the resources as they were given to add, which is also their order in
    // the record. An unknown id or index throws from at().
    void download(const AssetRecord& asset, std::int64_t index, const fs::path& destination,
                  std::stop_token) override {
        std::string bytes;
        {
            // Held just for the copy, so writing the file does not block other callers.
            std::lock_guard lock(mutex_);
            bytes = contents_.at(asset.id).at(static_cast<size_t>(index)).bytes;
        }
        test::writeBytes(destination, bytes);
    }

private:
    UUID library_;
    // Guards both maps; mutable because all() is const and still has to lock.
    mutable std::mutex mutex_;
    std::map<std::string, AssetRecord> records_;
    std::map<std::string, std::vector<Resource>> contents_;
};

class ReplicaThumbnailerTest : public ::testing::Test {
protected:
    // The media files are written once for the whole suite and kept as strings, so each test's
    // SetUp only copies bytes.
    static void SetUpTestSuite() {
        media_ = new test::TempDir;
        const auto make = [](const std::string& name, const std::function<bool(const fs::path&)>& write) {
            const fs::path file = media_->path() / name;
            // Throws because gtest's fatal assertions cannot be used in a function that returns a
            // value.
            if (!write(file)) throw std::runtime_error("could not write " + name);
            return fileBytes(file);
        };
        jpeg_ = make("a.jpg", [](const fs::path& f) { return test::writeJpeg(f, 800, 600); });
        // Upright and longer than 1600, where the first picture lies flat and is shorter than
        // that, so the two can be told apart in a thumbnail and one of them has to shrink at the
        // large size.
        tall_ = make("b.jpg", [](const fs::path& f) { return test::writeJpeg(f, 300, 2000); });
        heic_ = make("c.heic", [](const fs::path& f) { return test::writeHeic(f, false); });
        movie_ = make("d.mov", [](const fs::path& f) { return test::writeQuickTimeMovie(f); });
    }
    static void TearDownTestSuite() { delete media_; }

    // The order counts: the destination must exist before its archive is opened, the chunk must be
    // saved before its resources run, and the hub learns of the items only from the import at the
    // end.
    void SetUp() override {
        fs::create_directories(drive);
        destination = hub.addDestination(drive, "Photo Drive").root.identity.destinationID;
        using R = ItemSource::Resource;
        source.add("jpeg", MediaKind::photo, {R{ResourceRole::original, "IMG_0001.JPG", "public.jpeg", jpeg_}}, 1);
        source.add("heic", MediaKind::photo, {R{ResourceRole::original, "IMG_0002.HEIC", "public.heic", heic_}}, 2);
        source.add("movie", MediaKind::video,
                   {R{ResourceRole::original, "MOV_0003.MOV", "com.apple.quicktime-movie", movie_}}, 3);
        // A photo item whose stored type is a movie goes the movie way.
        source.add("photoMovie", MediaKind::photo, {R{ResourceRole::original, "clip.mp4", "public.mpeg-4", movie_}},
                   4);
        // The original is 800 × 600 and the edited render 300 × 2000, so the shape of the
        // thumbnail shows which of them was used.
        source.add("edited", MediaKind::photo,
                   {R{ResourceRole::original, "IMG_0005.JPG", "public.jpeg", jpeg_},
                    R{ResourceRole::edited, "FullSizeRender.jpg", "public.jpeg", tall_}},
                   5);
        // The name and type claim a JPEG while the bytes are plain text, so the failure has to
        // come from decoding.
        source.add("corrupt", MediaKind::photo,
                   {R{ResourceRole::original, "IMG_0006.JPG", "public.jpeg", "these bytes are no picture"}}, 6);
        source.add("bomb", MediaKind::photo, {R{ResourceRole::original, "bomb.png", "public.png", decompressionBomb()}},
                   7);
        source.add("badMovie", MediaKind::video,
                   {R{ResourceRole::original, "MOV_0008.MOV", "com.apple.quicktime-movie", "no movie at all"}}, 8);
        std::vector<AssetRecord> items = source.all();
        const OpenedArchive opened = hub.openArchive(destination);
        BackupChunk chunk(hub.sourceLibraryID(), destination, "Everything", BackupSelection::all(), items,
                          Date(1000), test::identifiers);
        opened.catalog->saveChunk(chunk);
        // Staged without a decode proof, so that bytes no decoder accepts
        // reach the drive as they would from a damaged original.
        ChunkExecutor executor(*opened.catalog, clock);
        ArchiveExecution execution(*opened.catalog, access, executor.core());
        ChunkResourceCoordinator coordinator(*opened.catalog, execution, access, test::stagingExporter());
        coordinator.runResources(chunk.id(), opened.location.root, source, hub.stagingDirectory(), false,
                                 test::sidecarCapture(*opened.catalog, chunk.id()), {});
        // Read back from the archive's catalog because the local chunk was built before the run
        // and does not show its results.
        hub.importIntoHub(*opened.catalog->chunk(chunk.id()));
        // A fatal failure in SetUp keeps the test body from running. The fallback record lets a
        // missing item fail the comparison instead of dereferencing an empty optional.
        ASSERT_EQ(hub.catalog().asset("bomb").value_or(AssetRecord{}).id, "bomb");
    }

    // Gives a copy, so a test may change the record without touching the catalog. The id must be
    // one that SetUp imported.
    AssetRecord item(const std::string& id) { return *hub.catalog().asset(id); }

    // Empty means the thumbnail was made. Other exception types, such as a decoder's, are not
    // caught and fail the calling test.
    std::optional<Kind> failure(const AssetRecord& asset, ThumbnailSize size = ThumbnailSize::small) {
        try {
            thumbnailer.thumbnail(asset, size);
        } catch (const ReplicaThumbnailer::Failure& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    /// Every file under the hub's "thumbnails" folder, relative to it.
    std::set<std::string> cacheFiles() {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(hub.thumbnailsDirectory()))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), hub.thumbnailsDirectory()).string());
        return out;
    }

    /// The width and height in a JPEG's frame header; zeros when it has none.
    static std::pair<int, int> jpegSize(const fs::path& file) {
        const std::string jpeg = fileBytes(file);
        const auto at = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
        // The size test comes first, so the two reads stay inside a short or empty file.
        if (jpeg.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return {0, 0};
        // Walks the segments after the two-byte start marker. The bound covers the furthest read,
        // at i + 8.
        for (size_t i = 2; i + 9 < jpeg.size();) {
            if (at(i) != 0xFF) return {0, 0};
            const unsigned char marker = at(i + 1);
            const size_t length = (at(i + 2) << 8) | at(i + 3);
            // These markers open a frame header, which stores height before width; the pair is
            // returned as width, height.
            if (marker >= 0xC0 && marker <= 0xC3) return {(at(i + 7) << 8) | at(i + 8), (at(i + 5) << 8) | at(i + 6)};
            // The length includes its own two bytes but not the marker, so a segment at 2 with
            // length 16 is followed by one at 20.
            i += 2 + length;
        }
        return {0, 0};
    }

    static inline test::TempDir* media_ = nullptr;
    static inline std::string jpeg_, tall_, heic_, movie_;

    // The order of these members is needed: folders come from volumes, access uses folders, the
    // hub uses access, and both the source and the thumbnailer are built from the hub.
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    fs::path drive = volumes.mountPoint("A") / "Photo Drive";
    test::TempDir home;
    StorageHub hub{home.path() / "Hub", access};
    ItemSource source{hub.sourceLibraryID()};
    ScriptedWallClock clock;
    UUID destination;
    ReplicaThumbnailer thumbnailer{hub};
};

TEST_F(ReplicaThumbnailerTest, EachKindGivesAJpegAtBothSizesUnderItsKeyedCacheFile) {
    // The longest side at each size, and whether the picture stands upright
    // (taller than wide); nothing is ever enlarged.
    struct Case {
        std::string id;
        // Zero means no exact side is expected; such a case is checked only against the limits of
        // 256 and 1600.
        int small, large;
        bool tall;
    };
    // The 800 × 600 JPEG shrinks to 256 but stays 800 at the large size, and the 64-pixel HEIC
    // stays 64 at both. The edited render goes from 2000 high to 1600.
    const std::vector<Case> cases = {
        {"jpeg", 256, 800, false},  {"heic", 64, 64, false},    {"movie", 0, 0, false},
        {"photoMovie", 0, 0, false}, {"edited", 256, 1600, true}, // the edited render, not the original
    };
    for (const Case& c : cases) {
        const AssetRecord asset = item(c.id);
        const fs::path small = thumbnailer.thumbnail(asset, ThumbnailSize::small);
        const fs::path large = thumbnailer.thumbnail(asset, ThumbnailSize::large);
        EXPECT_EQ(small, thumbnailer.cachedURL(asset, ThumbnailSize::small)) << c.id;
        EXPECT_EQ(large, thumbnailer.cachedURL(asset, ThumbnailSize::large)) << c.id;
        // One key names the file at both sizes; the size shows only in the folder, as in
        // 256/ab/ab….jpg, where the middle folder repeats the first two characters of the name.
        EXPECT_EQ(small.filename(), large.filename()) << c.id;
        EXPECT_EQ(small.parent_path().parent_path().filename(), "256") << c.id;
        EXPECT_EQ(large.parent_path().parent_path().filename(), "1600") << c.id;
        EXPECT_EQ(small.parent_path().filename().string(), small.filename().string().substr(0, 2)) << c.id;
        // A key of 64 characters plus ".jpg".
        EXPECT_EQ(small.filename().string().size(), 64u + 4u) << c.id;
        for (const auto& [file, bound] : {std::pair{small, c.small}, std::pair{large, c.large}}) {
            const auto [w, h] = jpegSize(file);
            // Fatal because a zero width means the file has no readable frame header, and the
            // checks below would say nothing useful.
            ASSERT_GT(w, 0) << c.id;
            if (bound == 0) {
                EXPECT_LE(std::max(w, h), file == small ? 256 : 1600) << c.id;
                // Skips the orientation check too, so the tall flag of the movie cases has no
                // effect.
                continue;
            }
            EXPECT_EQ(std::max(w, h), bound) << c.id;
            EXPECT_EQ(h > w, c.tall) << c.id;
        }
    }
    // No temporary movie copy or partial JPEG is left behind.
    for (const std::string& file : cacheFiles())
        EXPECT_TRUE(file.ends_with(".jpg") && fs::path(file).filename().string().front() != '.') << file;
}

TEST_F(ReplicaThumbnailerTest, TheCacheAnswersWithTheDriveUnpluggedAndWithoutItTheAnswerIsUnavailable) {
    // Must be made while the drive is still mounted; it is the one thumbnail that can be served
    // afterwards.
    const fs::path cached = thumbnailer.thumbnail(item("jpeg"), ThumbnailSize::small);
    volumes.unmount("A");
    EXPECT_EQ(thumbnailer.thumbnail(item("jpeg"), ThumbnailSize::small), cached);
    // The small size being cached does not help the large one; each size needs the drive for its
    // first making.
    EXPECT_EQ(failure(item("jpeg"), ThumbnailSize::large), Kind::unavailable);
    EXPECT_EQ(failure(item("movie")), Kind::unavailable);
    EXPECT_FALSE(fs::exists(*thumbnailer.cachedURL(item("jpeg"), ThumbnailSize::large)));
}

TEST_F(ReplicaThumbnailerTest, AnEmptyCacheFileCountsAsMissingAndIsMadeAgain) {
    // The path follows from the record alone, so it is known before any thumbnail exists, and the
    // test has to create the parent folders itself.
    const fs::path cached = *thumbnailer.cachedURL(item("jpeg"), ThumbnailSize::small);
    fs::create_directories(cached.parent_path());
    std::ofstream(cached).close();
    EXPECT_EQ(thumbnailer.thumbnail(item("jpeg"), ThumbnailSize::small), cached);
    // 800 × 600 scaled by 256/800 gives 256 × 192, which shows that the empty file was replaced.
    EXPECT_EQ(jpegSize(cached), std::make_pair(256, 192));
}

TEST_F(ReplicaThumbnailerTest, ItemsWithoutAVerifiedCopyAreNotArchived) {
    AssetRecord noDigest = item("jpeg");
    noDigest.resources.front().sha256.reset();
    EXPECT_EQ(failure(noDigest), Kind::notArchived);
    // Without a digest there is no cache path either, not even for an item whose thumbnail could
    // have been cached before.
    EXPECT_FALSE(thumbnailer.cachedURL(noDigest, ThumbnailSize::small));
    AssetRecord empty = item("jpeg");
    empty.resources.clear();
    EXPECT_EQ(failure(empty), Kind::notArchived);
    EXPECT_EQ(ReplicaThumbnailer::Failure(Kind::notArchived).sentence(), "This item has no verified backup copy yet.");
}

TEST_F(ReplicaThumbnailerTest, BadBytesFailAsTheirDecoderSaysAndLeaveNoFile) {
    EXPECT_THROW(thumbnailer.thumbnail(item("corrupt"), ThumbnailSize::small), CorruptFileError);
    // The bomb is refused from its header, before any pixel is decoded.
    EXPECT_THROW(thumbnailer.thumbnail(item("bomb"), ThumbnailSize::large), CorruptFileError);
    // A movie fails with the movie reader's own exception type, not the one used for still images.
    EXPECT_THROW(thumbnailer.thumbnail(item("badMovie"), ThumbnailSize::small), MediaReadError);
    // The listing takes in hidden and temporary files as well, so this also rules out leftovers of
    // the failed attempts.
    EXPECT_EQ(cacheFiles(), std::set<std::string>{});
}

TEST_F(ReplicaThumbnailerTest, AStillImageAboveTheCapIsTooLargeWhileOneAtTheCapAndAnyMovieAreMade) {
    const auto size = [&](const std::string& id) { return *item(id).resources.front().byteSize; };
    // The cap is inclusive: a file of exactly this many bytes is still decoded.
    ReplicaThumbnailer atCap(hub, {.imageSizeCap = size("jpeg")});
    EXPECT_NO_THROW(atCap.thumbnail(item("jpeg"), ThumbnailSize::small));
    ReplicaThumbnailer below(hub, {.imageSizeCap = size("jpeg") - 1});
    try {
        // Asks for the large size because the small one is already in the shared cache folder and
        // could be answered without reaching the cap.
        below.thumbnail(item("jpeg"), ThumbnailSize::large);
        ADD_FAILURE() << "made";
    } catch (const ReplicaThumbnailer::Failure& e) {
        EXPECT_EQ(e.kind(), Kind::tooLarge);
    }
    // One byte is below the size of any real file, so success here means that movies are not held
    // to the image cap.
    ReplicaThumbnailer tiny(hub, {.imageSizeCap = 1});
    EXPECT_NO_THROW(tiny.thumbnail(item("movie"), ThumbnailSize::small));
}

TEST_F(ReplicaThumbnailerTest, SixteenRequestsAtOnceForOneItemLeaveOneWholeFile) {
    // A budget smaller than one image makes the requests take turns.
    ReplicaThumbnailer shared(hub, {.decodeBudget = 1});
    // Sized beforehand so that each thread writes only its own element and needs no lock.
    std::vector<fs::path> answers(16);
    std::vector<std::string> errors(16);
    {
        // Leaving this block joins the threads, so the vectors are read only after every request
        // has ended.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] {
                // An exception leaving a thread's function would end the whole process, so its
                // text is kept and checked after the join.
                try {
                    answers[i] = shared.thumbnail(item("heic"), ThumbnailSize::large);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(answers[i], answers[0]) << i;
    }
    // Partial files would be counted too, so a count of one means that no request left its working
    // file behind.
    EXPECT_EQ(cacheFiles().size(), 1u);
    EXPECT_EQ(jpegSize(answers[0]), std::make_pair(64, 48));
}

TEST_F(ReplicaThumbnailerTest, OpeningTheHubSweepsWhatACrashLeftAndNothingElse) {
    const fs::path cached = thumbnailer.thumbnail(item("jpeg"), ThumbnailSize::small);
    const fs::path thumbnails = hub.thumbnailsDirectory();
    // The two kinds of working file: a movie copy at the top of the folder and a half-written JPEG
    // beside its final place.
    const std::vector<fs::path> leftovers = {thumbnails / "tmp-0000ABCD-0000-4000-8000-00000000000A.mov",
                                             cached.parent_path() / ".0000ABCD-0000-4000-8000-00000000000A.partial.jpg"};
    // A finished thumbnail and two files with other names, one in each place that is swept, so
    // removal has to go by the name pattern and not by the folder.
    const std::vector<fs::path> kept = {cached, thumbnails / "notes.txt", cached.parent_path() / "other.jpg"};
    for (const fs::path& f : leftovers) test::writeBytes(f, "x");
    for (const fs::path& f : kept)
        if (!fs::exists(f)) test::writeBytes(f, "x");
    // Constructing a second hub on the same folder is what triggers the sweep.
    StorageHub reopened(home.path() / "Hub", access);
    for (const fs::path& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
    for (const fs::path& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(ReplicaThumbnailerNames, AMovieCopyTakesOnlyAPlainExtensionOfTheLastComponent) {
    // Sixteen characters are accepted and seventeen are not. An extension holding a space or a
    // newline gives an empty string rather than a shortened one, and letter case is kept. For
    // "x.mov/../../etc" the last component is "etc", which has no extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MOV_1.MOV", "MOV"},        {"clip.mp4", "mp4"},          {"noextension", ""},
        {"dir.d/clip", ""},          {"a/b.mov", "mov"},           {"x.m o v", ""},
        {"x.", ""},                  {"x.abcdefghijklmnop", "abcdefghijklmnop"},
        {"x.abcdefghijklmnopq", ""}, {"x.mov/../../etc", ""},     {"x.mp4\n", ""},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(ReplicaThumbnailer::movieExtension(name), extension) << name;
}

} // namespace
} // namespace pelorin
