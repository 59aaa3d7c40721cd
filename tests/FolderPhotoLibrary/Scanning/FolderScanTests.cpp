#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include "LibraryFixture.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

const SystemWallClock clock;
RandomIdentifierSource identifiers;


namespace fs = std::filesystem;

/// Dates each file by the number in its name ("IMG_0007.JPG" → 7 s), and
/// notes how many reads ran at once. With `awaitCompany`, a read waits (a
/// while at most) for a second read to be running, so a pool that really runs
/// reads side by side shows it without depending on timing.
class CountingReader : public MediaFactsReader {
public:
    explicit CountingReader(bool awaitCompany) : awaitCompany_(awaitCompany) {}

    MediaFacts read(const fs::path& file) const override {
        std::unique_lock lock(mutex_);
        ++calls_;
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        changed_.notify_all();
        if (awaitCompany_ && !gaveUp_)
            gaveUp_ = !changed_.wait_for(lock, std::chrono::seconds(5), [&] { return maxInFlight_ >= 2; });
        --inFlight_;
        lock.unlock();
        MediaFacts f;
        f.creationDate = Date(std::stod(file.stem().string().substr(4)));
        return f;
    }
    int calls() const { std::lock_guard lock(mutex_); return calls_; }
    int maxInFlight() const { std::lock_guard lock(mutex_); return maxInFlight_; }

private:
    const bool awaitCompany_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int calls_ = 0, inFlight_ = 0, maxInFlight_ = 0;
    mutable bool gaveUp_ = false;
};

constexpr int kFiles = 40;

void writeNumberedFiles(const fs::path& root) {
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        test::writeFile(root / ("folder-" + std::to_string(i % 4)) / name, "not decoded");
    }
}

TEST(FolderLibraryScan, WorkersReadSideBySideAndEachFactLandsOnItsFile) {
    struct Case {
        unsigned workers;
        int leastAtOnce;
    };
    for (const Case c : {Case{1, 1}, Case{3, 2}, Case{8, 2}}) {
        test::TempDir dir;
        writeNumberedFiles(dir.path());
        auto reader = std::make_shared<CountingReader>(c.workers > 1);
        FolderPhotoLibrary::Options options;
        options.factsReader = reader;
        options.scanWorkers = c.workers;
        FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers, options);

        EXPECT_EQ(reader->calls(), kFiles) << c.workers << " workers: every file read once";
        EXPECT_LE(reader->maxInFlight(), static_cast<int>(c.workers)) << c.workers << " workers: the pool is bounded";
        EXPECT_GE(reader->maxInFlight(), c.leastAtOnce) << c.workers << " workers";
        photos::FetchOptions all;
        all.includeHiddenAssets = true;
        const auto assets = lib.fetchAssets(all);
        ASSERT_EQ(assets.size(), static_cast<size_t>(kFiles));
        for (const auto& a : assets) {
            const std::string name = lib.resources(a.localIdentifier).at(0).originalFilename;
            EXPECT_EQ(a.creationDate, std::stod(name.substr(4))) << name << " with " << c.workers << " workers";
        }
    }
}

/// A tiny JPEG at `path` whose only date is the XMP creation date `iso`, in a
/// packet that also declares `namespaces` (URIs), each with a property.
void writeJPEGWithXmpDate(const fs::path& path, const std::string& iso, const std::vector<std::string>& namespaces) {
    test::writeJPEG(path);
    std::string declarations = " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
    std::string properties = " xmp:CreateDate=\"" + iso + "\"";
    for (size_t i = 0; i < namespaces.size(); ++i) {
        declarations += " xmlns:ext" + std::to_string(i) + "=\"" + namespaces[i] + "\"";
        properties += " ext" + std::to_string(i) + ":Value=\"" + std::to_string(i) + "\"";
    }
    const std::string packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\"" +
        declarations + properties + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    test::insertXmpPacket(path, packet);
}

// Phone photos carry XMP namespaces the metadata library learns on first
// sight. However the scan's workers meet them at once, every photo keeps the
// date only its XMP holds, as a read of that photo alone gives it. Each round
// uses namespaces never seen before in this process, as a first scan does.
// (Shared state met here: the metadata library's XMP set-up, and the C
// library's time-zone state, which the camera raw reader resets.)
TEST(FolderLibraryScan, DatesOnlyXmpHoldsSurviveWorkersMeetingNewNamespacesAtOnce) {
    const auto reader = makeDefaultMediaFactsReader(*TimeZone::named("Asia/Tokyo"));
    for (int round = 0; round < 4; ++round) {
        const std::string run = test::randomUUID().uuidString();
        std::vector<std::string> namespaces;
        for (int i = 0; i < 8; ++i)
            namespaces.push_back("http://ns.example.org/" + run + "/" + std::to_string(i) + "/1.0/");
        test::TempDir dir;
        constexpr int kPhotos = 64;
        for (int i = 0; i < kPhotos; ++i) {
            char name[32], iso[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            // Half of them without an offset: the camera's clock, read in this computer's zone.
            std::snprintf(iso, sizeof iso, "2023-07-%02dT10:%02d:00%s", i % 28 + 1, i % 60, i % 2 ? "" : "Z");
            writeJPEGWithXmpDate(dir.path() / name, iso, namespaces);
            // Camera raw files beside them: their reader resets the C library's
            // time-zone state as it opens each one.
            if (i % 4 == 0) test::writeDng(dir.path() / ("DSC_" + std::to_string(1000 + i) + ".DNG"));
        }
        FolderPhotoLibrary::Options options;
        options.factsReader = reader;
        options.scanWorkers = 8;
        FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers, options);
        photos::FetchOptions all;
        all.includeHiddenAssets = true;
        const auto assets = lib.fetchAssets(all);
        ASSERT_EQ(assets.size(), size_t(kPhotos + kPhotos / 4));
        for (const auto& a : assets) {
            const std::string name = lib.resources(a.localIdentifier).at(0).originalFilename;
            const MediaFacts alone = reader->read(dir.path() / name);
            ASSERT_TRUE(alone.creationDate) << name;
            EXPECT_EQ(a.creationDate, alone.creationDate->secondsSince1970) << name << " in round " << round;
        }
    }
}

// A scan's workers read photos and XMP sidecars of an editor's size at once.
// Each gives the facts a read of it alone gives afterwards (title, caption,
// keywords, people, date), also when the workers start together on packets
// whose plug-in namespace this process has not met yet.
TEST(FolderLibraryScan, EditorXmpReadsTheSameOnEightWorkersAsAlone) {
    constexpr int kWorkers = 8;
    constexpr int kRounds = 8;
    const auto reader = makeDefaultMediaFactsReader(TimeZone::utc());
    const std::string run = test::randomUUID().uuidString();
    test::TempDir dir;
    std::vector<std::vector<fs::path>> files(kRounds);
    for (int round = 0; round < kRounds; ++round)
        for (int w = 0; w < kWorkers; ++w) {
            const std::string prefix = "plugin" + std::to_string(round) + "x" + run.substr(0, 8);
            const std::string uri = "http://ns.example.org/" + run + "/" + prefix + "/1.0/";
            const std::string base = "IMG_" + std::to_string(round * kWorkers + w);
            // Half photos with their packet inside, half sidecars beside a raw file.
            fs::path file = dir.path() / (base + (w % 2 ? ".xmp" : ".JPG"));
            if (w % 2) {
                test::writeFile(file, test::editorXmpPacket(w, prefix, uri));
            } else {
                ASSERT_TRUE(test::writeJpeg(file, 64, 48));
                ASSERT_TRUE(test::addEditorMetadata(file, w, prefix, uri));
            }
            files[size_t(round)].push_back(file);
        }

    std::vector<std::vector<MediaFacts>> read(kRounds, std::vector<MediaFacts>(kWorkers));
    {
        std::barrier together(kWorkers);
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&, w] {
                for (int round = 0; round < kRounds; ++round) {
                    together.arrive_and_wait();
                    read[size_t(round)][size_t(w)] = reader->read(files[size_t(round)][size_t(w)]);
                }
            });
    }
    std::vector<std::string> differing;
    for (int round = 0; round < kRounds; ++round)
        for (int w = 0; w < kWorkers; ++w) {
            const fs::path& file = files[size_t(round)][size_t(w)];
            const MediaFacts alone = reader->read(file);
            EXPECT_EQ(alone.title, "Quai " + std::to_string(w)) << file.filename();
            EXPECT_EQ(alone.people, (std::vector<std::string>{"Grace Example", "Person " + std::to_string(w),
                                                              "Grace Example", "Person " + std::to_string(w)}))
                << file.filename();
            if (read[size_t(round)][size_t(w)] != alone) differing.push_back(file.filename().string());
        }
    EXPECT_EQ(differing, std::vector<std::string>{}) << "of " << kWorkers * kRounds << " files";
}

// The scan wants facts, not a proof that the pixels decode (the backup proves
// that): a photo whose pixel data is cut still shows its date, size and place.
TEST(FolderLibraryScan, ReadsFactsWithoutDecodingPixels) {
    test::TempDir dir;
    const fs::path photo = dir.path() / "Cut.JPG";
    ASSERT_TRUE(test::writeJpeg(photo, 256, 192));
    ASSERT_TRUE(test::addPhotoTags(photo));
    const std::string bytes = test::readFile(photo);
    test::writeFile(photo, bytes.substr(0, bytes.size() * 6 / 10));

    FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers);
    const auto assets = lib.fetchAssets(photos::FetchOptions{});
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].creationDate, 1689319800) << "2023-07-14 09:30 at +02:00";
    EXPECT_EQ(assets[0].pixelWidth, 192) << "turned upright by its orientation";
    EXPECT_EQ(assets[0].pixelHeight, 256);
    ASSERT_TRUE(assets[0].location.has_value());
    EXPECT_NEAR(assets[0].location->latitude, 48 + 51 / 60.0 + 29.64 / 3600, 1e-9) << "48°51'29.64\"N";
    EXPECT_NEAR(assets[0].location->longitude, 2 + 17 / 60.0 + 40.2 / 3600, 1e-9) << "2°17'40.2\"E";
}

// The scan opens each photo once, beneath the library folder, and reads its
// facts from that open file: the same facts as a read by name, and nothing
// for a name that is a link, however it points into the library.
TEST(FolderLibraryScan, FactsReadBeneathTheLibraryMatchTheReadByName) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "2023" / "July");
    const fs::path photo = dir.path() / "2023" / "July" / "IMG_0001.JPG";
    ASSERT_TRUE(test::writeJpeg(photo, 96, 64));
    ASSERT_TRUE(test::addPhotoTags(photo));
    test::writeDng(dir.path() / "2023" / "DSC_0002.DNG");
    fs::create_symlink(photo, dir.path() / "IMG_0003.JPG");
    fs::create_directory_symlink(dir.path() / "2023", dir.path() / "linked");

    const auto reader = makeDefaultMediaFactsReader(TimeZone::utc());
    FileSystem& files = test::systemFiles();
    const FileDescriptor root = files.openFolder(dir.path());
    for (const std::string relative : {"2023/July/IMG_0001.JPG", "2023/DSC_0002.DNG"}) {
        SCOPED_TRACE(relative);
        const MediaFacts byName = reader->read(dir.path() / relative);
        EXPECT_TRUE(byName.creationDate.has_value());
        EXPECT_GT(byName.pixelWidth, 0);
        EXPECT_EQ(reader->readBeneath(files, root.get(), dir.path(), relative), byName);
    }
    for (const std::string relative : {"IMG_0003.JPG", "linked/July/IMG_0001.JPG", "2023/IMG_9999.JPG"}) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(reader->readBeneath(files, root.get(), dir.path(), relative), MediaFacts{});
    }
}

/// Dates each file by the number in its name plus `shift` seconds, as a
/// reader that learned to read dates differently would, and counts its reads.
class ShiftedDateReader : public MediaFactsReader {
public:
    explicit ShiftedDateReader(double shift) : shift_(shift) {}
    MediaFacts read(const fs::path& file) const override {
        ++calls;
        MediaFacts f;
        f.creationDate = Date(std::stod(file.stem().string().substr(4)) + shift_);
        return f;
    }
    mutable std::atomic<int> calls{0};

private:
    const double shift_;
};

TEST(FolderLibraryScan, FactsFromAnOlderReaderAreReadAgainOnce) {
    struct Case {
        const char* name;
        const char* ageIndex;  // SQL that makes the index's stored facts look as some reader wrote them
        bool readAgain;
    };
    const std::string older = std::to_string(kMediaFactsVersion - 1);
    const std::string newer = std::to_string(kMediaFactsVersion + 1);
    const std::string olderSql = "UPDATE PELORIN_FILE SET FACTSVERSION = " + older;
    const std::string newerSql = "UPDATE PELORIN_FILE SET FACTSVERSION = " + newer;
    const std::vector<Case> cases = {
        {"an index from before facts had versions", "ALTER TABLE PELORIN_FILE DROP COLUMN FACTSVERSION", true},
        {"an older version", olderSql.c_str(), true},
        {"the current version", "SELECT 1", false},
        {"a newer version", newerSql.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        writeNumberedFiles(dir.path());
        FolderPhotoLibrary::Options options;
        options.scanWorkers = 2;
        options.factsReader = std::make_shared<ShiftedDateReader>(0);
        std::map<std::string, double> modified;
        {
            FolderPhotoLibrary first(test::systemFiles(), dir.path(), clock, identifiers, options);
            for (const auto& a : first.fetchAssets(photos::FetchOptions{}))
                modified[a.localIdentifier] = a.modificationDate.value_or(-1);
        }
        {
            SQLiteDatabase index(dir.path() / FolderPhotoLibrary::stateFolderName / "Photos.sqlite");
            index.execute(c.ageIndex);
        }

        constexpr double kShift = 1000;
        auto reader = std::make_shared<ShiftedDateReader>(kShift);
        options.factsReader = reader;
        {
            FolderPhotoLibrary reopened(test::systemFiles(), dir.path(), clock, identifiers, options);
            EXPECT_EQ(reader->calls.load(), c.readAgain ? kFiles : 0);
            const auto assets = reopened.fetchAssets(photos::FetchOptions{});
            ASSERT_EQ(assets.size(), static_cast<size_t>(kFiles));
            for (const auto& a : assets) {
                const std::string name = reopened.resources(a.localIdentifier).at(0).originalFilename;
                EXPECT_EQ(a.creationDate, std::stod(name.substr(4)) + (c.readAgain ? kShift : 0)) << name;
                EXPECT_EQ(a.modificationDate.value_or(-1), modified[a.localIdentifier])
                    << name << ": facts read again are no change of the file";
            }
            reopened.rescan();
        }
        FolderPhotoLibrary third(test::systemFiles(), dir.path(), clock, identifiers, options);
        EXPECT_EQ(reader->calls.load(), c.readAgain ? kFiles : 0) << "read again once, not at every opening";
    }
}

/// Throws for the first file it is handed, whichever the walk found first (a
/// fixed name could come last in directory order, after every other read);
/// every other read takes a while once that happened, long enough that a
/// loaded machine cannot finish every read before the stop reaches the
/// workers (a scan that never stops still makes them all).
class FailingReader : public MediaFactsReader {
public:
    MediaFacts read(const fs::path& file) const override {
        if (calls_++ == 0) {
            failedFile_ = file.filename().string();
            failed_ = true;
            throw std::runtime_error("unreadable " + failedFile_);
        }
        if (failed_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return {};
    }
    mutable std::atomic<int> calls_{0};
    mutable std::atomic<bool> failed_{false};
    /// Written before `failed_` is set; read once every worker has finished.
    mutable std::string failedFile_;
};

TEST(FolderLibraryScan, AReaderFailureStopsTheOtherWorkersAndReachesTheCaller) {
    for (unsigned workers : {1u, 4u}) {
        test::TempDir dir;
        writeNumberedFiles(dir.path());
        for (int i = 0; i < 400; ++i) test::writeFile(dir.path() / "more" / ("IMG_" + std::to_string(1000 + i) + ".JPG"), "x");
        auto reader = std::make_shared<FailingReader>();
        FolderPhotoLibrary::Options options;
        options.factsReader = reader;
        options.scanWorkers = workers;
        try {
            FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers, options);
            ADD_FAILURE() << workers << " workers: the failure was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "unreadable " + reader->failedFile_) << workers << " workers";
        }
        EXPECT_LT(reader->calls_.load(), kFiles + 400) << workers << " workers: reads went on after the failure";
    }
}

} // namespace
} // namespace pelorin
