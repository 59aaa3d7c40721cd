// The resource exporter between the fake photo library and a real archive:
// what a published resource looks like, what a failed export leaves (never a
// staging folder, never a partial file in the archive), and what a full drive
// or a crash in the middle does.

#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCatalog/Export/StagingFolder.h"

#include "Export/ExportTestSupport.h"
#include "FakePhotoLibrary.h"
#include "FaultInjectingFileSystem.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Policy = ArchiveWriter::ExistingFilePolicy;
using photos::FakePhotoLibrary;
using test::outcomeOf;

// Exercises the exporter both as the single call exportResource and as the separate steps stage,
// prove, prepare and publish. Bytes come from a fake library and land in real temporary folders.
// Tests describe a resource with addResource, wrap its download with fromLibrary, and then inspect
// the returned record, the archive and the staging parent. Errors are compared as the short names
// that outcomeOf gives them. The library holds one item at a time, so a download has to run before
// the next addResource. The fault tests wrap the file system and repeat an export with a failure
// at successive calls.
constexpr const char* kItem = "ITEM/L0/001";

class ResourceExportTest : public test::ExportTest {
protected:
    FakePhotoLibrary library;
    // Built from library, so it has to be declared after it: members are initialised in
    // declaration order and destroyed in reverse.
    PhotoKitSource photos{library, test::systemFiles(), test::systemIdentifiers()};

    /// Adds the item with one resource of these bytes and returns its record's resource.
    ResourceFile addResource(const std::string& bytes, std::optional<std::string> uti, int type = 1,
                             const std::string& name = "IMG_0001.JPG") {
        photos::PhotoAsset asset;
        asset.localIdentifier = kItem;
        asset.mediaType = photos::MediaType::image;
        FakePhotoLibrary::Resource resource;
        resource.resource.type = type;
        resource.resource.originalFilename = name;
        resource.resource.uniformTypeIdentifier = uti.value_or("");
        resource.bytes = bytes;
        // Empties the library first, because every resource hangs on the same kItem. A
        // ResourceFile from an earlier call still names that item, so downloading it after this
        // point can no longer yield its old bytes.
        library.edit([](FakePhotoLibrary::State& s) { s.items.clear(); });
        library.addItem(asset, {resource});
        ResourceFile file = photos.record(asset, {}, std::nullopt).resources.at(0);
        // The library stores a missing type as an empty string, which loses the difference between
        // nullopt and "". Setting the type again on the record gives the exporter exactly what the
        // caller passed.
        file.uti = std::move(uti);
        return file;
    }
    /// The download step the chunk coordinator hands over: the photo library
    /// writes the resource to the staging file.
    ArchiveResourceExporter::Download fromLibrary(const ResourceFile& resource, PhotoKitSource& source) {
        // The resource is copied into the closure but the source is held by reference, so the
        // source must outlive every use of the returned step.
        return [&source, resource](const fs::path& file) {
            source.download(kItem, resource.originalFilename, resource.role, resource.photoKitResourceType, file,
                            [](double) {});
        };
    }
    // Runs a whole export into the fixture's staging parent. The files argument is what the
    // exporter itself works with, while the writer keeps the access it was built with. A test can
    // therefore inject faults on the archive side alone, or on both sides by passing the same
    // wrapper twice.
    ResourceFile run(ArchiveWriter& writer, const ResourceFile& resource, const std::string& path,
                     const ArchiveResourceExporter::Download& download, Policy policy = Policy::reuseIfIdentical,
                     std::stop_token stop = {}, FileSystem& files = test::systemFiles()) {
        return ArchiveResourceExporter::exportResource(files, test::systemIdentifiers(), resource, path, writer,
                                                       staging, policy, download, stop);
    }
};

std::string jpegBytes(const fs::path& scratch) {
    // The bytes have to be a real picture, since a resource typed as an image is decoded before it
    // may be published. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(test::writeJpeg(scratch, 64, 48));
    return test::readFile(scratch);
}

// Covers the normal path from end to end: where the file is staged, which fields of the record are
// measured, and which are carried over unchanged from the input.
TEST_F(ResourceExportTest, APublishedResourceComesBackCompletedAndNothingStaysInStaging) {
    const std::string bytes = jpegBytes(mac.path() / "scratch.jpg");
    ResourceFile resource = addResource(bytes, "public.jpeg", 5, "IMG_E0001.JPG");
    resource.relativePath = "stale/path"; // never read: the caller's path wins
    // A wrong size and digest go in as well. The result must carry values measured from the bytes,
    // so the checks below would catch either of these being passed through.
    resource.byteSize = 1;
    resource.sha256 = std::string(64, '0');

    ArchiveWriter writer(root, false, access, driveOptions());
    fs::path staged;
    mode_t folderMode = 0;
    const auto download = fromLibrary(resource, photos);
    // The staging folder is gone by the time run returns, so its path and mode have to be captured
    // from inside the download step.
    const ResourceFile result = run(writer, resource, "2024/01/IMG_E0001.JPG", [&](const fs::path& file) {
        staged = file;
        struct stat info {};
        ::lstat(file.parent_path().c_str(), &info);
        // The mask drops the file type bits and keeps the permission bits together with setuid,
        // setgid and sticky, so the comparison with 0700 also proves that none of those three is
        // set.
        folderMode = info.st_mode & 07777;
        download(file);
    });

    // The extension follows the uniform type, not the original name: public.jpeg gives .jpeg
    // although the resource is called IMG_E0001.JPG.
    EXPECT_EQ(staged.filename(), "resource.jpeg");
    EXPECT_EQ(staged.parent_path().parent_path(), staging);
    EXPECT_EQ(staged.parent_path().filename().string().rfind("pelorin-stage-", 0), 0u);
    // The prefix is 14 characters long, so the whole folder name must be 50.
    EXPECT_EQ(staged.parent_path().filename().string().size(), std::string("pelorin-stage-").size() + 36);
    EXPECT_EQ(folderMode, 0700u);

    EXPECT_EQ(result.relativePath, "2024/01/IMG_E0001.JPG");
    EXPECT_EQ(result.byteSize, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(result.sha256, crypto::sha256Hex(bytes));
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(result.embeddedMetadata);
    EXPECT_EQ(result.embeddedMetadata->objectValue()->at("extractor"), MetadataValue::string("ImageIO"));
    EXPECT_EQ(result.role, ResourceRole::edited);
    EXPECT_EQ(result.originalFilename, "IMG_E0001.JPG");
    EXPECT_EQ(result.uti, "public.jpeg");
    EXPECT_EQ(result.photoKitResourceType, 5);
    EXPECT_EQ(test::readFile(archive / "2024/01/IMG_E0001.JPG"), bytes);
    EXPECT_EQ(writer.digest("2024/01/IMG_E0001.JPG").sha256, *result.sha256);
    EXPECT_TRUE(stagingLeftovers().empty());
}

// Staged apart from its publish, a resource keeps its folder until it goes,
// is proven on another thread, and cannot be published before its proof.
TEST_F(ResourceExportTest, AStagedResourceIsProvenElsewhereAndPublishedOnlyAfterItsProof) {
    const std::string bytes = jpegBytes(mac.path() / "scratch.jpg");
    const ResourceFile resource = addResource(bytes, "public.jpeg");
    ArchiveWriter writer(root, false, access, driveOptions());
    {
        // Lives only inside this block, so that its destructor has run before the staging parent
        // is checked below.
        ArchiveResourceExporter::Staged staged = ArchiveResourceExporter::stage(
            test::systemFiles(), test::systemIdentifiers(), resource, writer, staging, fromLibrary(resource, photos));
        EXPECT_EQ(staged.byteSize(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(stagingLeftovers().size(), 1u);
        // Publishing too early is reported as a misuse and does no harm to the object: the same
        // one is proven and published a few lines further down.
        EXPECT_THROW(staged.publish("2024/01/IMG_0001.JPG", writer, Policy::reuseIfIdentical), std::logic_error);
        EXPECT_FALSE(fs::exists(archive / "2024/01/IMG_0001.JPG"));

        // The join makes everything prove wrote visible to this thread, so the publish that
        // follows needs no lock.
        std::thread([&] { staged.prove(); }).join();
        const ResourceFile result = staged.publish("2024/01/IMG_0001.JPG", writer, Policy::reuseIfIdentical);
        EXPECT_EQ(result.sha256, crypto::sha256Hex(bytes));
        ASSERT_TRUE(result.embeddedMetadata);
        EXPECT_EQ(result.embeddedMetadata->objectValue()->at("extractor"), MetadataValue::string("ImageIO"));
    }
    EXPECT_TRUE(stagingLeftovers().empty());

    // A proof that fails publishes nothing; the folder goes with the object.
    const ResourceFile broken = addResource("not a picture", "public.jpeg");
    {
        ArchiveResourceExporter::Staged staged = ArchiveResourceExporter::stage(
            test::systemFiles(), test::systemIdentifiers(), broken, writer, staging, fromLibrary(broken, photos));
        EXPECT_THROW(staged.prove(), CorruptFileError);
        // A proof that was tried and failed counts as no proof at all, so publishing gives the
        // same logic_error as before any attempt.
        EXPECT_THROW(staged.publish("2024/01/broken.JPG", writer, Policy::reuseIfIdentical), std::logic_error);
    }
    EXPECT_FALSE(fs::exists(archive / "2024/01/broken.JPG"));
    EXPECT_TRUE(stagingLeftovers().empty());
}

// Many resources staged into one folder: each has a file of its own there,
// removed when its staged resource goes, a failed one included; the folder
// goes with the last of them.
TEST_F(ResourceExportTest, ResourcesStagedSideBySideShareOneFolderAndEachRemovesOnlyItsOwnFile) {
    const std::string bytes = jpegBytes(mac.path() / "scratch.jpg");
    const ResourceFile resource = addResource(bytes, "public.jpeg");
    ArchiveWriter writer(root, false, access, driveOptions());
    // Shared ownership lets each staged resource keep the folder alive for itself, whichever of
    // them is destroyed last.
    auto folder = std::make_shared<StagingFolder>(test::systemFiles(), test::systemIdentifiers(), staging,
                                                  ArchiveResourceExporter::stagingPrefix);
    const fs::path inside = folder->path();
    const auto stageOne = [&](const ArchiveResourceExporter::Download& download) {
        return ArchiveResourceExporter::stageInto(test::systemFiles(), folder, resource, writer, download);
    };
    // Held in optionals so that reset can end each one at a chosen moment, with checks in between.
    std::optional<ArchiveResourceExporter::Staged> first{stageOne(fromLibrary(resource, photos))};
    std::optional<ArchiveResourceExporter::Staged> second{stageOne(fromLibrary(resource, photos))};
    // A download that fails after writing part of its file leaves nothing.
    EXPECT_THROW(stageOne([](const fs::path& file) {
                     std::ofstream(file) << "half";
                     throw std::runtime_error("library went away");
                 }),
                 std::runtime_error);
    // Three stagings of the same resource went in and two names remain. The two good ones did not
    // collide, and the failed one took its half-written file with it without touching its
    // neighbours.
    EXPECT_EQ(test::namesIn(inside).size(), 2u);
    // Drops the test's own share, leaving first and second as the only owners. Without this the
    // folder would outlive them both and the last check would fail.
    folder.reset();

    first->prove();
    EXPECT_EQ(first->publish("2024/01/IMG_0001.JPG", writer, Policy::reuseIfIdentical).sha256,
              crypto::sha256Hex(bytes));
    first.reset();
    // Inside the folder only the second resource's file is left. The next check looks one level
    // up, where the single entry is the folder itself.
    EXPECT_EQ(test::namesIn(inside).size(), 1u);
    EXPECT_EQ(stagingLeftovers().size(), 1u);
    second.reset();
    EXPECT_TRUE(stagingLeftovers().empty());
}

// A copy prepared ahead holds the bytes: the staged file goes at once, on the
// thread that copied it, and the publish must be at the path it was copied for.
TEST_F(ResourceExportTest, AStagedFileGoesOnceItsCopyIsPrepared) {
    const std::string bytes = jpegBytes(mac.path() / "scratch.jpg");
    const ResourceFile resource = addResource(bytes, "public.jpeg");
    ArchiveWriter writer(root, false, access, driveOptions());
    writer.beginBatch();
    // The first round publishes at the prepared path. The second asks for a different path and
    // must be refused, leaving neither file in the archive.
    for (const bool samePath : {true, false}) {
        {
            ArchiveResourceExporter::Staged staged = ArchiveResourceExporter::stage(
                test::systemFiles(), test::systemIdentifiers(), resource, writer, staging,
                fromLibrary(resource, photos));
            std::thread([&] {
                staged.prove();
                staged.prepare("2024/02/IMG_0002.JPG", writer);
            }).join();
            // The staged object is still alive here, so this shows that its file and folder go
            // with prepare and do not wait for the destructor.
            EXPECT_TRUE(stagingLeftovers().empty());
            // Preparing works once per object. A second call is a misuse even for the same path.
            EXPECT_THROW(staged.prepare("2024/02/IMG_0002.JPG", writer), std::logic_error);
            if (samePath) {
                EXPECT_EQ(staged.publish("2024/02/IMG_0002.JPG", writer, Policy::refuse).sha256,
                          crypto::sha256Hex(bytes));
            } else {
                EXPECT_THROW(staged.publish("2024/02/elsewhere.JPG", writer, Policy::refuse), std::logic_error);
            }
        }
        // Runs in both rounds. In the second nothing was published, so the commit must still
        // succeed and the copy that was prepared must not turn up under its intended name.
        EXPECT_FALSE(writer.commitBatch().error);
        EXPECT_EQ(fs::exists(archive / "2024/02/IMG_0002.JPG"), samePath);
        EXPECT_FALSE(fs::exists(archive / "2024/02/elsewhere.JPG"));
        // Clears the path for the second round, which expects to find nothing there; a file left
        // over from the first would look like a wrongly published copy.
        if (samePath) fs::remove(archive / "2024/02/IMG_0002.JPG");
        EXPECT_TRUE(stagingLeftovers().empty());
    }
    writer.endBatch();
}

// Removing a staged file can be a wait of its own (a disk that frees blocks
// synchronously): once its copy is prepared the file goes on the staging
// folder's thread, not on the one that copied it, and counts as staged until
// it is gone; the folder's removal waits for every file still waiting then,
// and leaves nothing behind.
TEST_F(ResourceExportTest, PreparedFilesAreRemovedOnTheFoldersThreadAndAllBeforeTheFolderGoes) {
    using Call = test::FaultInjectingFileSystem::Call;
    const std::string bytes = jpegBytes(mac.path() / "scratch.jpg");
    const ResourceFile resource = addResource(bytes, "public.jpeg");
    ArchiveWriter writer(root, false, access, driveOptions());
    writer.beginBatch();
    test::FaultInjectingFileSystem files(test::systemFiles());
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::thread::id> removers;
    files.beforeEachCall([&](Call call, int) {
        // Only removals are recorded and held up. Everything else, staging and creating the folder
        // included, passes straight through.
        if (call != Call::remove) return;
        std::unique_lock lock(mutex);
        removers.push_back(std::this_thread::get_id());
        // Bounded, so that a removal on the wrong thread fails the test
        // rather than hanging it.
        opened.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
    });
    auto folder = std::make_shared<StagingFolder>(files, test::systemIdentifiers(), staging,
                                                  ArchiveResourceExporter::stagingPrefix);
    const fs::path inside = folder->path();
    std::vector<ArchiveResourceExporter::Staged> staged;
    for (int i = 0; i < 6; ++i)
        staged.push_back(
            ArchiveResourceExporter::stageInto(files, folder, resource, writer, fromLibrary(resource, photos)));
    std::thread::id preparing;
    std::thread([&] {
        // Written on the worker and read after the join, so it needs no lock of its own.
        preparing = std::this_thread::get_id();
        for (std::size_t i = 0; i < staged.size(); ++i) {
            staged[i].prove();
            staged[i].prepare("2024/03/IMG_" + std::to_string(i) + ".JPG", writer);
        }
    }).join();
    {
        // The folder's thread may be adding to removers at this very moment, so the vector is read
        // under the mutex.
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(removers.begin(), removers.end(), preparing), 0);
    }
    // Still there, the first being removed and the rest waiting.
    EXPECT_EQ(test::namesIn(inside).size(), staged.size());

    // Gives up the staged objects' shares of the folder, so that the reset below releases the last
    // one and runs the folder's removal on this thread.
    staged.clear();
    // The gate has to be opened from another thread, because the reset below blocks until the
    // files are gone. The short sleep gives that reset time to start while removals are still
    // waiting.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    });
    folder.reset();
    EXPECT_TRUE(stagingLeftovers().empty());
    // The thread uses the mutex, flag and condition variable by reference, so it has to finish
    // before they go out of scope.
    opener.join();
    writer.endBatch();
}

// Both ways of naming fall back to a bare "resource" when they have no usable extension; neither
// of them fails.
TEST(ArchiveResourceExporterNames, TheStagingNameKeepsOnlyShortPlainExtensions) {
    // Types are matched without regard to case. Unknown, empty and missing types are treated
    // alike.
    const std::vector<std::pair<std::optional<std::string>, std::string>> byType = {
        {"public.jpeg", "resource.jpeg"},
        {"PUBLIC.JPEG", "resource.jpeg"},
        {"com.apple.quicktime-movie", "resource.mov"},
        {"public.heif-standard", "resource"}, // no preferred extension
        {"com.example.unknown", "resource"},
        {"", "resource"},
        {std::nullopt, "resource"},
    };
    for (const auto& [uti, name] : byType) EXPECT_EQ(ArchiveResourceExporter::stagingName(uti), name) << uti.value_or("none");

    // An extension is kept whole or dropped whole, never trimmed. Up to eight ASCII letters and
    // digits pass, so "12345678" stays and "123456789" does not. The accented example is only five
    // bytes long and is dropped for its non-ASCII bytes.
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> byExtension = {
        {"heic", "resource.heic"},
        {"JPG", "resource.JPG"}, // exactly as given
        {"mp4", "resource.mp4"},
        {"12345678", "resource.12345678"},
        {"123456789", "resource"},
        {"tar-gz", "resource"},
        {"a_b", "resource"},
        {"a.b", "resource"},
        {"a b", "resource"},
        {"caf\xC3\xA9", "resource"},
        {"", "resource"},
        {std::nullopt, "resource"},
    };
    for (const auto& [extension, name] : byExtension)
        EXPECT_EQ(ArchiveResourceExporter::stagingNameForExtension(extension), name) << extension.value_or("none");
}

// Each row breaks the export at a different point, and all of them must leave the same clean state
// behind: no staging folder, no file at the path and no temporary in the archive.
TEST_F(ResourceExportTest, EveryFailureLeavesNoStagingFolderAndNothingInTheArchive) {
    const ResourceFile text = addResource("not an image, just notes", "public.text", 7, "IMG_0001.AAE");
    // Target of the link case. The link leads to a perfectly readable file, yet the export must
    // refuse it and leave the target as it was, which the last check confirms.
    const fs::path outside = mac.path() / "outside.txt";
    std::ofstream(outside) << "someone else's file";
    std::stop_source stopped;
    stopped.request_stop();

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> download;
        std::string expected;
        bool downloads = true;           // the download step is reached
        // Runs right before the row's export, not when the table is built, so that a failure armed
        // in the library hits its own row and no earlier one.
        std::function<void()> arrange = [] {};
        std::optional<std::string> uti = "public.text";
        std::stop_token stop = {};
        // An empty path means the fixture's own staging parent.
        fs::path stagingParent = {};
    };
    // Declared ahead of the table because one row captures it by reference and holds its token.
    // That row requests the stop only after its download has completed, so the exporter must still
    // notice a cancellation at that stage.
    std::stop_source duringDownload;
    const std::vector<Case> cases = {
        {"an empty file", [](const fs::path& f) { std::ofstream(f).flush(); }, "incomplete"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "incomplete"},
        {"a link to a good file", [&](const fs::path& f) { fs::create_symlink(outside, f); }, "incomplete"},
        {"nothing at all", [](const fs::path&) {}, "errno ENOENT"},
        {"a failed download",
         [&](const fs::path& f) { fromLibrary(text, photos)(f); },
         "library error 3169",
         true,
         [&] {
             library.edit([](FakePhotoLibrary::State& s) {
                 s.nextDataFailure = photos::PhotoLibraryError(photos::PhotoLibraryError::Code::networkError, "offline");
             });
         }},
        {"an image that does not decode", [&](const fs::path& f) { fromLibrary(text, photos)(f); }, "corrupt file",
         true, [] {}, "public.jpeg"},
        {"a cancellation during the download",
         [&](const fs::path& f) {
             fromLibrary(text, photos)(f);
             duringDownload.request_stop();
         },
         "cancelled", true, [] {}, "public.text", duringDownload.get_token()},
        {"a cancellation before anything", [](const fs::path&) {}, "cancelled", false, [] {}, "public.text",
         stopped.get_token()},
        {"a missing staging parent", [](const fs::path&) {}, "errno ENOENT", false, [] {}, "public.text", {},
         mac.path() / "missing"},
        {"a relative staging parent", [](const fs::path&) {}, "invalidIdentity", false, [] {}, "public.text", {},
         "staging"},
    };
    int n = 0;
    for (const Case& c : cases) {
        c.arrange();
        ResourceFile resource = text;
        resource.uti = c.uti;
        const std::string path = "fail/" + std::to_string(n++);
        bool reached = false;
        ArchiveWriter writer(root, false, access, driveOptions());
        const std::string outcome = outcomeOf([&] {
            ArchiveResourceExporter::exportResource(
                test::systemFiles(), test::systemIdentifiers(), resource, path, writer,
                c.stagingParent.empty() ? staging : c.stagingParent, Policy::refuse,
                [&](const fs::path& f) {
                    reached = true;
                    c.download(f);
                },
                c.stop);
        });
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(reached, c.downloads) << c.name;
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as existing. Plain exists would report false for it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(archive / path))) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
        EXPECT_TRUE(archiveTemporaries().empty()) << c.name;
    }
    // The exporter must not create a staging parent that is missing.
    EXPECT_FALSE(fs::exists(mac.path() / "missing"));
    EXPECT_EQ(test::readFile(outside), "someone else's file");
}

// Shows when each refusal comes, through whether the download step was reached.
TEST_F(ResourceExportTest, AnArchiveThatIsNoLongerWritableRefusesBeforeOrAfterTheDownload) {
    const ResourceFile text = addResource("notes", "public.text", 7, "IMG_0001.AAE");
    struct Case {
        const char* name;
        // A factory, so that each writer is created when its row runs and can be ended before it
        // is handed over.
        std::function<std::unique_ptr<ArchiveWriter>()> lease;
        std::function<void(ArchiveWriter&)> duringDownload;
        std::string expected;
        bool downloads;
    };
    // A lease that has already ended is noticed before any bytes are fetched. One that ends during
    // the download, or that only allows reading, is refused afterwards.
    const std::vector<Case> cases = {
        {"an ended lease", [&] {
             auto w = std::make_unique<ArchiveWriter>(root, false, access, driveOptions());
             w->end();
             return w;
         }, [](ArchiveWriter&) {}, "rootChanged", false},
        {"a lease ended during the download",
         [&] { return std::make_unique<ArchiveWriter>(root, false, access, driveOptions()); },
         [](ArchiveWriter& w) { w.end(); }, "rootChanged", true},
        {"a reader's lease", [&] { return std::make_unique<ArchiveWriter>(root, true, access, driveOptions()); },
         [](ArchiveWriter&) {}, "readOnlyLease", true},
    };
    for (const Case& c : cases) {
        auto writer = c.lease();
        bool reached = false;
        const std::string outcome = outcomeOf([&] {
            run(*writer, text, "refused/file", [&](const fs::path& f) {
                reached = true;
                fromLibrary(text, photos)(f);
                c.duringDownload(*writer);
            });
        });
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(reached, c.downloads) << c.name;
        // Checks the parent folder, not just the file: a refused export must not leave an empty
        // directory either.
        EXPECT_FALSE(fs::exists(archive / "refused")) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
}

// Plants links to foreign folders and files inside the staging folder and checks that its removal
// deletes the links and not what they point to.
TEST_F(ResourceExportTest, RemovingTheStagingFolderNeverFollowsALink) {
    const ResourceFile text = addResource("notes", "public.text", 7, "IMG_0001.AAE");
    const fs::path outside = mac.path() / "Pictures";
    fs::create_directories(outside / "Trip");
    std::ofstream(outside / "Trip" / "keep.jpg") << "a photo that is not ours";
    std::ofstream(outside / "keep.txt") << "notes that are not ours";

    // Removal happens on success and on failure alike, so both ways out are tried with the same
    // links in place.
    for (const bool fails : {false, true}) {
        ArchiveWriter writer(root, false, access, driveOptions());
        const std::string outcome = outcomeOf([&] {
            run(writer, text, fails ? "links/failed" : "links/published", [&](const fs::path& file) {
                const fs::path folder = file.parent_path();
                fs::create_directory_symlink(outside, folder / "to-pictures");
                fs::create_symlink(outside / "keep.txt", folder / "to-notes");
                // A nested folder with a link of its own makes sure that the rule also holds below
                // the top level of the removal.
                fs::create_directories(folder / "work" / "deeper");
                fs::create_directory_symlink(outside / "Trip", folder / "work" / "deeper" / "to-trip");
                std::ofstream(folder / "work" / "scratch") << "temporary";
                fromLibrary(text, photos)(file);
                // Thrown after the resource was written in full, so the failing round has just as
                // much to remove as the successful one.
                if (fails) throw photos::PhotoLibraryError(photos::PhotoLibraryError::Code::networkError, "lost");
            });
        });
        EXPECT_EQ(outcome, fails ? "library error 3169" : "ok");
        EXPECT_TRUE(stagingLeftovers().empty()) << "failed: " << fails;
        EXPECT_EQ(test::readFile(outside / "Trip" / "keep.jpg"), "a photo that is not ours");
        EXPECT_EQ(test::readFile(outside / "keep.txt"), "notes that are not ours");
        // Compares the whole listing, so an entry added to the foreign folder would be caught as
        // well as one removed.
        EXPECT_EQ(test::namesIn(outside), (std::vector<std::string>{"Trip", "keep.txt"}));
    }
}

// Only identical bytes under reuseIfIdentical let a second export succeed. In every row the first
// file stays as it was.
TEST_F(ResourceExportTest, TheExistingFilePolicyDecidesASecondExportToTheSamePath) {
    struct Case {
        const char* name;
        Policy policy;
        std::string secondBytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"same bytes, reused", Policy::reuseIfIdentical, "the notes", "ok"},
        {"same bytes, refused", Policy::refuse, "the notes", "errno EEXIST"},
        {"other bytes, reused", Policy::reuseIfIdentical, "other notes", "errno EEXIST"},
    };
    ArchiveWriter writer(root, false, access, driveOptions());
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "twice/" + std::to_string(n++);
        const ResourceFile first = addResource("the notes", "public.text");
        const ResourceFile published = run(writer, first, path, fromLibrary(first, photos), Policy::refuse);
        // Must come after the first export, because it replaces the bytes that the library serves
        // for the shared item.
        const ResourceFile second = addResource(c.secondBytes, "public.text");
        ResourceFile again;
        EXPECT_EQ(outcomeOf([&] { again = run(writer, second, path, fromLibrary(second, photos), c.policy); }),
                  c.expected)
            << c.name;
        if (c.expected == "ok") {
            // Reusing a file gives the same record as publishing it did, so a caller cannot tell
            // the two apart from the result.
            EXPECT_EQ(again, published) << c.name;
        }
        EXPECT_EQ(test::readFile(archive / path), "the notes") << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
}

TEST_F(ResourceExportTest, AFullDriveSaysSoAndAFullMacDiskDoesNot) {
    // That is 3,145,745 bytes, a little over three mebibytes, so that the copy takes several
    // writes and the failure can fall on a later one as well as the first.
    const std::string bytes(3 * 1024 * 1024 + 17, 'n');
    const ResourceFile text = addResource(bytes, "public.text");
    using Call = test::FaultInjectingFileSystem::Call;
    for (const int error : {ENOSPC, EDQUOT}) {
        // Has no upper bound on purpose: nth moves the failure one write further each time, until
        // it lies beyond the last write and the export succeeds.
        for (int nth = 1;; ++nth) {
            test::FaultInjectingFileSystem files(test::systemFiles());
            // Only the writer gets the failing file system. Staging and download use the real one,
            // so nth counts writes to the archive alone.
            ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, driveOptions());
            files.failCall(Call::write, nth, error);
            const std::string path = "full/" + std::to_string(error) + "/" + std::to_string(nth);
            const std::string outcome = outcomeOf([&] { run(writer, text, path, fromLibrary(text, photos)); });
            if (outcome == "ok") {
                EXPECT_GT(nth, 3) << "the copy needs at least four writes";
                break;
            }
            EXPECT_EQ(outcome, "drive full") << nth;
            EXPECT_FALSE(fs::exists(archive / path)) << nth;
            EXPECT_TRUE(archiveTemporaries().empty()) << nth;
            EXPECT_TRUE(stagingLeftovers().empty()) << nth;
        }
    }

    // The Mac's own disk filling up during the download is the download's
    // error, not the destination's.
    test::FaultInjectingFileSystem macFiles(test::systemFiles());
    // The reverse arrangement: the download writes through the failing file system and the writer
    // uses the real one, so the error keeps its plain errno name.
    PhotoKitSource macSource{library, macFiles, test::systemIdentifiers()};
    macFiles.failCall(Call::write, 1, ENOSPC);
    ArchiveWriter writer(root, false, access, driveOptions());
    EXPECT_EQ(outcomeOf([&] { run(writer, text, "mac/full", fromLibrary(text, macSource)); }), "errno ENOSPC");
    EXPECT_FALSE(fs::exists(archive / "mac"));
    EXPECT_TRUE(stagingLeftovers().empty());
}

// A first run without faults counts the file system calls of one export. The loop then repeats the
// export, crashing at each of those calls in turn.
TEST_F(ResourceExportTest, ACrashAnywhereInAnExportLeavesTheWholeFileOrNoneAndTheNextExportFinishesIt) {
    const std::string bytes(256 * 1024 + 5, 'c');
    const ResourceFile text = addResource(bytes, "public.text");
    int calls = 0;
    {
        test::FaultInjectingFileSystem files(test::systemFiles());
        PhotoKitSource source{library, files, test::systemIdentifiers()};
        ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, driveOptions());
        // Taken after the source and writer are built, so that the difference covers the export
        // alone and not their construction.
        const int before = files.callCount();
        run(writer, text, "crash/0", fromLibrary(text, source), Policy::refuse, {}, files);
        calls = files.callCount() - before;
    }
    // Guards the loop below: had the export bypassed the wrapper, the count would be zero and the
    // test would pass without trying a single crash.
    ASSERT_GT(calls, 10);
    for (int nth = 1; nth <= calls; ++nth) {
        const std::string path = "crash/" + std::to_string(nth);
        test::FaultInjectingFileSystem files(test::systemFiles());
        bool crashed = false;
        {
            PhotoKitSource source{library, files, test::systemIdentifiers()};
            ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, driveOptions());
            // Armed once the source and writer exist, at the same point where the counting run
            // took its starting value.
            files.crashAtCall(nth);
            try {
                run(writer, text, path, fromLibrary(text, source), Policy::refuse, {}, files);
            } catch (const test::SimulatedCrash&) {
                crashed = true;
            }
        }
        // Comes after the inner block, when the source and writer of the crashed run are already
        // destroyed.
        files.dropUnsyncedData();
        // Past the publish only the staging folder's removal is left, and its
        // failure never undoes a published resource.
        if (!crashed) {
            EXPECT_TRUE(fs::exists(archive / path)) << "crash at call " << nth;
        }
        if (fs::exists(archive / path)) {
            EXPECT_EQ(test::readFile(archive / path), bytes) << "crash at call " << nth;
        }

        // After the restart the same export completes the resource.
        ArchiveWriter writer(root, false, access, driveOptions());
        // Uses the default reuseIfIdentical and not refuse: if the crash came after the publish,
        // the complete file is already there and refuse would end in EEXIST.
        const ResourceFile done = run(writer, text, path, fromLibrary(text, photos));
        EXPECT_EQ(done.sha256, crypto::sha256Hex(bytes)) << nth;
        EXPECT_EQ(test::readFile(archive / path), bytes) << nth;
        // Checked only now because a crash may leave a temporary behind; by the end of the next
        // export it must be gone.
        EXPECT_TRUE(archiveTemporaries().empty()) << nth;
    }
}

} // namespace
} // namespace pelorin
