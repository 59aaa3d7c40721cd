/*
 * Checks how PhotoKitSource describes library items for a backup and how it brings their files to
 * disk. Tests put items, resources and albums into a fake library, then read back records and
 * album maps or download one resource chosen by item, file name, role and type. Downloads write
 * real files in a temporary directory, so a test can list the folder afterwards and catch partial
 * files left by a failure. Where a file system must refuse something or its calls must be counted,
 * a fault-injecting wrapper goes around the system one. Role mapping, digests and the access
 * request are tested through static calls.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"

#include "FakePhotoLibrary.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

using namespace pelorin;
using test::namesIn;
using photos::FakePhotoLibrary;
using photos::PhotoAsset;
using photos::PhotoAssetResource;
using photos::PhotoLibraryError;

namespace {

// Dates and pixel sizes are filled in so that a record has values to report; tests change only the
// fields they are about.
PhotoAsset libraryItem(const std::string& id, photos::MediaType type = photos::MediaType::image) {
    PhotoAsset a;
    a.localIdentifier = id;
    a.mediaType = type;
    a.creationDate = 1'600'000'000;
    a.modificationDate = 1'600'000'100;
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    return a;
}

// Every resource claims to be public.jpeg, even a movie, so the roles expected in these tests can
// only come from the numeric type.
FakePhotoLibrary::Resource resource(int type, const std::string& name, std::string bytes = "bytes",
                                    bool cloudOnly = false) {
    FakePhotoLibrary::Resource r;
    r.resource.type = type;
    r.resource.originalFilename = name;
    r.resource.uniformTypeIdentifier = "public.jpeg";
    r.bytes = std::move(bytes);
    r.cloudOnly = cloudOnly;
    return r;
}

// Looks at the entry itself without following links, so a dangling link left at the path still
// counts as present.
bool present(const std::filesystem::path& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

class PhotoKitSourceTest : public ::testing::Test {
protected:
    // Must stay ahead of source, which is built from it.
    FakePhotoLibrary library;
    test::TempDir dir;
    PhotoKitSource source{library, test::systemFiles(), test::systemIdentifiers()};
};

TEST(PhotoKitSourceRoles, EveryResourceTypeFromZeroToTwentyHasItsRole) {
    using R = ResourceRole;
    // Photo and video forms share a role where the backup does not tell them apart: 1 and 2 are
    // both originals, 5 and 6 both edits. Gaps such as 13 to 18 are listed too, so a number that
    // gains a role by accident is noticed.
    const std::map<int, R> table = {
        {0, R::other},          {1, R::original},           {2, R::original},
        {3, R::audio},          {4, R::alternate},          {5, R::edited},
        {6, R::edited},         {7, R::adjustmentData},     {8, R::adjustmentBasePhoto},
        {9, R::pairedVideo},    {10, R::editedPairedVideo}, {11, R::adjustmentBasePairedVideo},
        {12, R::adjustmentBaseVideo}, {13, R::other},       {14, R::other},
        {15, R::other},         {16, R::other},             {17, R::other},
        {18, R::other},         {19, R::photoProxy},        {20, R::other},
    };
    for (const auto& [type, role] : table) EXPECT_EQ(PhotoKitSource::role(type), role) << "type " << type;
    // Numbers outside the table, negative ones included, fall back to other instead of failing, so
    // an unfamiliar type from the library can still be recorded.
    EXPECT_EQ(PhotoKitSource::role(-1), ResourceRole::other);
    EXPECT_EQ(PhotoKitSource::role(1000), ResourceRole::other);
}

TEST_F(PhotoKitSourceTest, RecordsKindDurationLocationAndMetadataAsTheLibraryReportsThem) {
    PhotoAsset live = libraryItem("LIVE/L0/001");
    // This flag turns an image into a live photo in the record. The duration set next is left out
    // of the record, while the plain video further down keeps its 12 seconds.
    live.mediaSubtypes = photos::MediaSubtype::photoLive;
    live.duration = 2.5;
    live.location = photos::PhotoLocation{48.1, 11.5, 520, 5, 3, 0, 0, 1'600'000'000};
    library.addItem(live, {resource(1, "IMG_1.HEIC"), resource(9, "IMG_1.MOV")});
    PhotoAsset video = libraryItem("VID/L0/001", photos::MediaType::video);
    video.duration = 12.0;
    library.addItem(video, {resource(2, "V.MOV")});
    // Audio has no kind of its own in the record and becomes unknown. The item also lacks a date
    // and resources, which must come through as absent and empty, not as an error.
    PhotoAsset audio = libraryItem("AUD/L0/001", photos::MediaType::audio);
    audio.creationDate.reset();
    library.addItem(audio, {});

    // Album titles are taken as given, so two albums of the same name leave two entries. The final
    // argument, the album details, is left out here.
    const AssetRecord l = source.record(live, {"Trip", "Trip"}, std::nullopt);
    EXPECT_EQ(l.kind, MediaKind::livePhoto);
    EXPECT_FALSE(l.duration);
    ASSERT_EQ(l.resources.size(), 2u);
    EXPECT_EQ(l.resources[0].role, ResourceRole::original);
    EXPECT_EQ(l.resources[1].role, ResourceRole::pairedVideo);
    EXPECT_EQ(l.resources[1].photoKitResourceType, 9);
    // No size is recorded at this point; the byte count comes with the digest once a file is
    // downloaded.
    EXPECT_FALSE(l.resources[0].byteSize);
    EXPECT_EQ(l.albums, (std::vector<std::string>{"Trip", "Trip"}));
    ASSERT_TRUE(l.location);
    EXPECT_EQ(l.location->altitude, 520);
    const auto& meta = *l.photoKitMetadata->objectValue();
    // Without album details the key is still written, holding an empty array.
    EXPECT_EQ(meta.at("userAlbumMemberships"), MetadataValue::array({}));
    EXPECT_EQ(meta.at("captureSource"), MetadataValue::string("PhotoKit"));
    // 8 is the live photo bit set on the item above, stored as the raw unsigned value.
    EXPECT_EQ(meta.at("mediaSubtypes"), MetadataValue::unsignedInteger(8));
    EXPECT_EQ(meta.at("locationDetails").objectValue()->at("horizontalAccuracy"), MetadataValue::number(5));
    // The exact count catches a key added or dropped unnoticed. Ten includes locationDetails,
    // which is omitted altogether, not set to null, for an item without a location.
    EXPECT_EQ(meta.size(), 10u);

    const AssetRecord v = source.record(video, {}, std::nullopt);
    EXPECT_EQ(v.kind, MediaKind::video);
    EXPECT_EQ(v.duration, 12.0);
    EXPECT_FALSE(v.location);
    EXPECT_FALSE(v.photoKitMetadata->objectValue()->count("locationDetails"));

    const AssetRecord a = source.record(audio, {}, std::nullopt);
    EXPECT_EQ(a.kind, MediaKind::unknown);
    EXPECT_FALSE(a.creationDate);
    EXPECT_TRUE(a.resources.empty());
}

TEST_F(PhotoKitSourceTest, AlbumMapsListTitlesPerAlbumAndFoldersOutermostFirst) {
    // Hidden items and burst frames are easily left out of library fetches, so one of each is
    // placed in albums to prove that they are mapped.
    PhotoAsset hidden = libraryItem("H/L0/001");
    hidden.isHidden = true;
    library.addItem(hidden, {});
    PhotoAsset burst = libraryItem("B/L0/001");
    burst.burstIdentifier = "burst";
    library.addItem(burst, {});
    // Folder F2 lies inside F1, and album A1 inside F2, while A2 and A3 are outside any folder. A1
    // and A2 share a title, and F2 and A3 have none.
    library.edit([](FakePhotoLibrary::State& s) {
        using C = photos::PhotoCollection;
        s.collections.push_back({C{"F1", C::Kind::folder, "Outer"}, "", {}});
        s.collections.push_back({C{"F2", C::Kind::folder, std::nullopt}, "F1", {}});
        s.collections.push_back({C{"A1", C::Kind::album, "Same"}, "F2", {"H/L0/001"}});
        s.collections.push_back({C{"A2", C::Kind::album, "Same"}, "", {"H/L0/001", "B/L0/001"}});
        s.collections.push_back({C{"A3", C::Kind::album, std::nullopt}, "", {"B/L0/001"}});
    });

    const AlbumTitleMap titles = source.albumMembership();
    EXPECT_EQ(titles.at("H/L0/001"), (std::vector<std::string>{"Same", "Same"}));
    // This item is in A2 and A3, but A3 has no title and so adds nothing to the list of titles.
    // The details further down keep it, with a null name.
    EXPECT_EQ(titles.at("B/L0/001"), (std::vector<std::string>{"Same"}));

    const AlbumDetailsMap details = source.albumDetailsMembership();
    const auto& nested = *details.at("H/L0/001").arrayValue();
    // The two entries are A1 and A2. Walking the folders and then the top level must not count A1
    // twice.
    ASSERT_EQ(nested.size(), 2u) << "an album reached through folders is not listed again at the top";
    const auto& a1 = *nested[0].objectValue();
    EXPECT_EQ(a1.at("id"), MetadataValue::string("A1"));
    const auto& folders = *a1.at("folders").arrayValue();
    // The path to A1 reads from the outside in: "Outer" first, then the untitled F2 as null, so no
    // level of the path is lost.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].objectValue()->at("name"), MetadataValue::string("Outer"));
    EXPECT_EQ(folders[1].objectValue()->at("name"), MetadataValue::null());
    const auto& burstAlbums = *details.at("B/L0/001").arrayValue();
    ASSERT_EQ(burstAlbums.size(), 2u);
    EXPECT_EQ(burstAlbums[1].objectValue()->at("name"), MetadataValue::null());
    EXPECT_TRUE(source.asset("H/L0/001"));
    EXPECT_TRUE(source.asset("B/L0/001"));
    // An id the library does not have gives an empty result, not an error.
    EXPECT_FALSE(source.asset("GONE/L0/001"));
}

TEST_F(PhotoKitSourceTest, DownloadPublishesTheWholeFileWithItsDigestAndLeavesNoPartialFile) {
    // Two resources with different contents: picking the wrong one would give 11 bytes instead of
    // 4.
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "photo bytes"), resource(5, "IMG_E1.JPG", "edit")});
    // Neither "stage" nor "new" exists yet, so the download has to create both folders.
    const auto destination = dir.path() / "stage" / "new" / "resource.jpg";
    std::vector<double> fractions;
    const FileDigest digest = source.download("A/L0/001", "IMG_E1.JPG", ResourceRole::edited, 5, destination,
                                              [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(digest.bytes, 4);
    EXPECT_EQ(digest.sha256, crypto::sha256Hex(std::string_view("edit")));
    EXPECT_EQ(test::readFile(destination), "edit");
    // The final name is the only entry, so whatever was written during the transfer has been
    // renamed or removed.
    EXPECT_EQ(namesIn(destination.parent_path()), std::vector<std::string>{"resource.jpg"});
    EXPECT_FALSE(fractions.empty());
}

TEST_F(PhotoKitSourceTest, ADownloadIsPublishedWhereTheFileSystemRefusesTheNoReplaceFlag) {
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "photo bytes")});
    test::FaultInjectingFileSystem files(test::systemFiles());
    // Makes the file system reject the flag that forbids replacing a file. The download must then
    // publish in another way that still refuses an existing destination, as the second attempt
    // checks.
    files.refuseNoReplace(true);
    PhotoKitSource onShare{library, files, test::systemIdentifiers()};
    const auto destination = dir.path() / "resource.jpg";
    onShare.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, destination, {});
    EXPECT_EQ(test::readFile(destination), "photo bytes");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"resource.jpg"});

    // Never over a file already there.
    EXPECT_THROW(onShare.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, destination, {}),
                 std::exception);
    EXPECT_EQ(test::readFile(destination), "photo bytes");
}

TEST_F(PhotoKitSourceTest, DownloadRefusalsLeaveNothingBehind) {
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "x"), resource(2, "EMPTY.MOV", "")});
    struct Case {
        const char* name;
        std::string asset, filename;
        ResourceRole role;
        std::optional<int64_t> type;
        std::string expected;
    };
    // The middle cases each get one part of the lookup wrong: name, role or type. The name must
    // match in case too. Where the type is left out it is not compared, which is how the last case
    // reaches the empty file and is refused for its size instead.
    const std::vector<Case> cases = {
        {"missing item", "GONE/L0/001", "IMG_1.JPG", ResourceRole::original, 1, "Photo GONE/L0/001 is no longer in your library."},
        {"name differs in case", "A/L0/001", "img_1.jpg", ResourceRole::original, 1, "Photo A/L0/001 is no longer in your library."},
        {"role differs", "A/L0/001", "IMG_1.JPG", ResourceRole::edited, std::nullopt, "Photo A/L0/001 is no longer in your library."},
        {"type differs", "A/L0/001", "IMG_1.JPG", ResourceRole::original, 2, "Photo A/L0/001 is no longer in your library."},
        {"empty file", "A/L0/001", "EMPTY.MOV", ResourceRole::original, std::nullopt, "EMPTY.MOV is an empty file in your photo library folder."},
    };
    for (const Case& c : cases) {
        // The case name serves as a folder, so each case has a destination of its own and
        // leftovers cannot be blamed on another.
        const auto destination = dir.path() / c.name / "resource";
        try {
            source.download(c.asset, c.filename, c.role, c.type, destination, {});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PhotoKitSource::SourceError& e) {
            EXPECT_EQ(e.what(), c.expected) << c.name;
        }
        EXPECT_FALSE(present(destination)) << c.name;
        // The folder may or may not have been created before the refusal; either is fine as long
        // as no partial file is in it.
        if (present(destination.parent_path())) {
            EXPECT_TRUE(namesIn(destination.parent_path()).empty()) << c.name;
        }
    }
}

TEST_F(PhotoKitSourceTest, AnExistingDestinationIsRefusedBeforeTheLibraryIsAsked) {
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "new bytes")});
    const auto destination = dir.path() / "resource.jpg";
    std::ofstream(destination) << "old";
    try {
        source.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, destination, {});
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        // The error code lets a caller tell a destination already taken from a failure of the
        // library.
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(destination), "old");
    EXPECT_EQ(library.snapshot().dataRequests, 0u);
}

TEST_F(PhotoKitSourceTest, DownloadsIntoOneFolderOpenItOnceAndMakeItAgainWhenItWasRemoved) {
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "photo bytes")});
    test::FaultInjectingFileSystem files(test::systemFiles());
    PhotoKitSource counted{library, files, test::systemIdentifiers()};
    const auto stage = dir.path() / "stage";
    const auto download = [&](const std::filesystem::path& destination) {
        counted.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, destination, {});
        EXPECT_EQ(test::readFile(destination), "photo bytes") << destination;
    };
    using Call = test::FaultInjectingFileSystem::Call;
    download(stage / "first");
    // The first download had to create and open the folder. Resetting the counts here means that
    // the zero below measures only whether the four later downloads reuse it.
    files.resetCounts();
    for (int i = 0; i < 4; ++i) download(stage / ("resource-" + std::to_string(i)));
    EXPECT_EQ(files.callCount(Call::openFolder) + files.callCount(Call::open), 0) << "after the first download";

    // Removed under it: the folder is made again. Replaced by a link: the
    // link is not followed.
    std::filesystem::remove_all(stage);
    // The source still remembers a folder that is no longer at this path, so it has to notice that
    // and make a new one before writing.
    download(stage / "after-removal");
    EXPECT_EQ(namesIn(stage), std::vector<std::string>{"after-removal"});
    std::filesystem::remove_all(stage);
    std::filesystem::create_directory(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", stage);
    // The path now leads to a link. Following it would put the file in "elsewhere", so the call
    // must fail and that folder must stay empty.
    EXPECT_THROW(counted.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, stage / "through-link", {}),
                 FileSystemError);
    EXPECT_TRUE(namesIn(dir.path() / "elsewhere").empty());
}

TEST_F(PhotoKitSourceTest, CloudOnlyBytesAreFetchedWithNetworkAccessAndAFailureIsPassedOnUnchanged) {
    library.addItem(libraryItem("C/L0/001"), {resource(1, "CLOUD.JPG", "from the cloud", true)});
    const auto first = dir.path() / "first.jpg";
    // "from the cloud" is 14 bytes, so the whole file arrived although the library held none of it
    // locally.
    EXPECT_EQ(source.download("C/L0/001", "CLOUD.JPG", ResourceRole::original, 1, first, {}).bytes, 14);

    // Set for the next data request only, after the first download has already succeeded.
    library.edit([](FakePhotoLibrary::State& s) {
        s.nextDataFailure = PhotoLibraryError(PhotoLibraryError::Code::networkError, "The network is offline.");
    });
    const auto second = dir.path() / "second.jpg";
    try {
        source.download("C/L0/001", "CLOUD.JPG", ResourceRole::original, 1, second, {});
        ADD_FAILURE() << "no error";
    } catch (const PhotoLibraryError& e) {
        // The library's own error type and code come through without being wrapped in a
        // SourceError, so a caller can still recognise a network failure.
        EXPECT_EQ(e.code(), PhotoLibraryError::Code::networkError);
    }
    // The first download's file stays, and the failed one leaves neither its final nor a temporary
    // name.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"first.jpg"});
}

TEST_F(PhotoKitSourceTest, CancellationBeforeThePublishLeavesNoFile) {
    library.addItem(libraryItem("A/L0/001"), {resource(1, "IMG_1.JPG", "x")});
    std::stop_source stop;
    const auto destination = dir.path() / "resource.jpg";
    // The stop is requested from inside the progress callback, so the transfer is already under
    // way. It must be noticed after that and before the file gets its final name.
    EXPECT_THROW(source.download("A/L0/001", "IMG_1.JPG", ResourceRole::original, 1, destination,
                                 [&](double) { stop.request_stop(); }, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_F(PhotoKitSourceTest, DigestOfATenMebibyteFileIsReadInFourMebibytePieces) {
    const auto file = dir.path() / "ten";
    std::string bytes(10 * 1024 * 1024, '\0');
    // i * 31 alone repeats every 256 bytes, so i / 4096 shifts the pattern at each 4 KiB block:
    // byte 1 is 31, but byte 4097 is 32. Neighbouring blocks therefore differ, and a misplaced
    // block changes the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    std::ofstream(file, std::ios::binary) << bytes;
    test::FaultInjectingFileSystem files(test::systemFiles());
    const FileDigest digest = PhotoKitSource::sha256(files, file);
    EXPECT_EQ(digest.bytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(digest.sha256, crypto::sha256Hex(std::string_view(bytes)));
    EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::read), 4) << "4 MiB, 4 MiB, 2 MiB, end";

    const auto empty = dir.path() / "empty";
    std::ofstream(empty).flush();
    // Hashing accepts an empty file and gives zero bytes with the digest of no input; it is the
    // download that refuses empty files.
    EXPECT_EQ(PhotoKitSource::sha256(test::systemFiles(), empty),
              (FileDigest{0, crypto::sha256Hex(std::string_view(""))}));

    // A piece less one byte, a piece, a piece and one: a file is read whole
    // through a buffer of its own size and then its end.
    for (const std::size_t size : {PhotoKitSource::digestPieceBytes - 1, PhotoKitSource::digestPieceBytes,
                                   PhotoKitSource::digestPieceBytes + 1}) {
        const auto near = dir.path() / ("near-" + std::to_string(size));
        std::ofstream(near, std::ios::binary) << bytes.substr(0, size);
        test::FaultInjectingFileSystem counted(test::systemFiles());
        EXPECT_EQ(PhotoKitSource::sha256(counted, near),
                  (FileDigest{static_cast<int64_t>(size), crypto::sha256Hex(std::string_view(bytes).substr(0, size))}));
        // A file of up to one piece takes one read for its content and one that finds the end. One
        // byte more needs a second content read, which makes three.
        EXPECT_EQ(counted.callCount(test::FaultInjectingFileSystem::Call::read),
                  size > PhotoKitSource::digestPieceBytes ? 3 : 2)
            << size;
    }
}

TEST(PhotoKitSourceAccess, OnlyFullAccessCounts) {
    using S = photos::AuthorizationStatus;
    for (const auto& [answer, granted] : std::vector<std::pair<S, bool>>{
             {S::authorized, true}, {S::limited, false}, {S::denied, false}, {S::restricted, false}}) {
        FakePhotoLibrary library;
        library.edit([&](FakePhotoLibrary::State& s) {
            // Starting undecided means the result has to come from the answer to the request, not
            // from a status already granted.
            s.status = S::notDetermined;
            s.requestAnswer = answer;
        });
        // Limited access counts as a refusal, the same as denied, because the library would then
        // show only some of its items.
        EXPECT_EQ(PhotoKitSource::requestAccess(library), granted) << static_cast<int>(answer);
    }
}

} // namespace
