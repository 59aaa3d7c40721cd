// The photo-library self-test against generated folder photo libraries: a
// library with every kind (and items that must be passed over) passes and
// leaves its samples and result; libraries that cannot pass fail with one
// line and the failed result; an existing output path is refused silently.

#include "PelorinCatalog/SelfTests/PhotosSmokeTest.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "MediaFixtures.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

constexpr double kFirstDay = 1'609'459'200; // 2021-01-01T00:00:00Z

/// Capture dates and durations by file name, so the order of the items is
/// chosen without writing metadata into the generated media.
class SmokeFacts final : public MediaFactsReader {
public:
    // Keyed by the bare file name without its folder. A file that is not listed gets default
    // facts, so it has no date or duration from here.
    std::map<std::string, MediaFacts> byName;
    MediaFacts read(const fs::path& file) const override {
        const auto it = byName.find(file.filename().string());
        return it == byName.end() ? MediaFacts{} : it->second;
    }
};

class PhotosSmokeTestTest : public ::testing::Test {
protected:
    // Holds the photo library, while scratch holds the outputs. Keeping them apart means a run's
    // own files cannot show up as library items or in the userFiles comparison.
    test::TempDir pictures;
    test::TempDir scratch;
    ScriptedWallClock clock;
    // Shared with the library that runInto builds, so facts added by a test are seen by the run
    // without passing them again.
    std::shared_ptr<SmokeFacts> facts = std::make_shared<SmokeFacts>();
    // Collects what the self-test reports. runInto appends and never clears it, so a test with
    // several runs has to empty it or expect it to stay empty.
    std::vector<std::string> lines;

    /// A photo, or a movie with `seconds` of duration, captured on `day`.
    void add(const std::string& name, int day, std::optional<double> seconds = std::nullopt) {
        const fs::path file = pictures.path() / name;
        if (seconds) {
            // A failed ASSERT leaves only this helper, not the calling test, and the facts for the
            // file are then not recorded.
            ASSERT_TRUE(test::writeQuickTimeMovie(file));
        } else {
            ASSERT_TRUE(test::writeJpeg(file, 64, 48));
        }
        MediaFacts f;
        // Days count from kFirstDay, so day 3 adds 259,200 seconds and means midnight UTC on
        // 2021-01-04.
        f.creationDate = Date(kFirstDay + day * 86'400.0);
        f.pixelWidth = 64;
        f.pixelHeight = 48;
        f.duration = seconds;
        facts->byName[name] = f;
    }
    // Replaces a file that already exists. The damaged-item case relies on this to spoil a picture
    // after its facts were recorded.
    void writeAt(const std::string& relative, const std::string& content) {
        fs::create_directories((pictures.path() / relative).parent_path());
        std::ofstream(pictures.path() / relative, std::ios::binary) << content;
    }

    // Builds a new library over the folder for each run, so the media, library.json and
    // authorization file must be written before the call. A single scan worker keeps the scan from
    // running in parallel.
    bool runInto(const fs::path& output) {
        FolderPhotoLibrary::Options options;
        options.factsReader = facts;
        options.scanWorkers = 1;
        FolderPhotoLibrary library(test::systemFiles(), pictures.path(), clock, test::systemIdentifiers(), options);
        return PhotosSmokeTest::run(output, library, test::systemFiles(), test::systemIdentifiers(),
                                    [this](const std::string& line) { lines.push_back(line); });
    }
    /// The user's files with their digests, the library's own state left out.
    std::map<std::string, std::string> userFiles() const {
        // Relative paths as keys and digests as values make the comparison notice added, removed
        // and renamed files as well as changed content.
        std::map<std::string, std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(pictures.path())) {
            const std::string relative = fs::relative(e.path(), pictures.path()).string();
            if (relative.starts_with(FolderPhotoLibrary::stateFolderName) || !e.is_regular_file()) continue;
            found[relative] = crypto::sha256HexOfFile(e.path());
        }
        return found;
    }
};

// Six visible or hidden items compete for three places, one for each kind. In date order the picks
// are clip.mov from day 3, photo.jpg from day 4 and the live pair from day 5; later.jpg loses to
// the older photo.
TEST_F(PhotosSmokeTestTest, ALibraryWithEveryKindPassesWithTheOldestVisibleItemOfEach) {
    add("hidden.jpg", 1);      // older than every sample, but hidden
    // Just over the limit of 20 seconds, and older than clip.mov, so it would be chosen as the
    // video if the duration were ignored.
    add("long.mov", 2, 20.01); // too long to sample
    add("clip.mov", 3, 20.0);  // the video: exactly the limit
    add("photo.jpg", 4);       // the still photo
    add("live.jpg", 5);        // with live.mov: the live photo
    // Shares its base name and day with live.jpg, and the two are expected as one sample with two
    // resources.
    add("live.mov", 5, 2.0);
    add("later.jpg", 6); // a second still photo: passed over
    writeAt("library.json", R"({"items": {"hidden.jpg": {"hidden": true}}})");
    // Taken after the arrangement and before the run, so the comparison at the end covers only
    // what the run did.
    const auto before = userFiles();
    // Neither parent folder exists yet, so the run has to create the whole path.
    const fs::path output = scratch.path() / "missing" / "parents" / "out";

    ASSERT_TRUE(runInto(output));

    EXPECT_EQ(lines, (std::vector<std::string>{"PHOTOS_TEST verified sample 1 and its resources/sidecars",
                                                "PHOTOS_TEST verified sample 2 and its resources/sidecars",
                                                "PHOTOS_TEST verified sample 3 and its resources/sidecars"}));
    // Only the owner may read, write or enter the folder, since it holds copies of private
    // pictures.
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_all);
    // Samples are numbered in creation order: the video, the photo, then
    // the live photo with its still and its movie.
    EXPECT_EQ(test::namesIn(output),
              (std::vector<std::string>{"private-result.json", "sample-1-resource-1.original", "sample-1.json",
                                        "sample-1.xmp", "sample-2-resource-1.original", "sample-2.json",
                                        "sample-2.xmp", "sample-3-resource-1.original",
                                        "sample-3-resource-2.original", "sample-3.json", "sample-3.xmp"}));
    // Ties each stored copy to its source. The resource index starts at 0 while the number in the
    // file name starts at 1, so sample-3-resource-2 is entry 1 in the sidecar's list.
    struct Copy {
        const char* file;
        int sample;
        int resource;
        const char* original;
    };
    const Copy copies[] = {{"sample-1-resource-1.original", 1, 0, "clip.mov"},
                           {"sample-2-resource-1.original", 2, 0, "photo.jpg"},
                           {"sample-3-resource-1.original", 3, 0, "live.jpg"},
                           {"sample-3-resource-2.original", 3, 1, "live.mov"}};
    for (const Copy& c : copies) {
        EXPECT_EQ(test::readFile(output / c.file), test::readFile(pictures.path() / c.original)) << c.file;
        // The filled record names the stored copy and the file it came from.
        const auto sidecar =
            nlohmann::json::parse(test::readFile(output / ("sample-" + std::to_string(c.sample) + ".json")));
        const auto& resource = sidecar["resources"][c.resource];
        EXPECT_EQ(resource["originalFilename"], c.original) << c.file;
        EXPECT_EQ(resource["relativePath"], c.file);
        EXPECT_EQ(resource["sha256"], crypto::sha256HexOfFile(output / c.file)) << c.file;
    }

    const std::string text = test::readFile(output / "private-result.json");
    const auto result = nlohmann::json::parse(text);
    // The checks below cover all eleven keys, so a key added to the result fails here until the
    // test knows about it.
    EXPECT_EQ(result.size(), 11u);
    EXPECT_EQ(result["result"], "passed");
    // Counts samples by item, while sampleCount counts stored files: the live photo is one item
    // with two files, which gives 3 and 4.
    EXPECT_EQ(result["assetCount"], 3);
    EXPECT_EQ(result["sampleCount"], 4);
    // Listed alphabetically, unlike the samples, which follow creation order with the video first.
    EXPECT_EQ(result["sampleKinds"], nlohmann::json({"livePhoto", "photo", "video"}));
    EXPECT_EQ(result["libraryModified"], false);
    EXPECT_EQ(result["uploads"], false);
    for (const char* check : {"metadataRoundTrip", "noClobber", "xmpParse"}) EXPECT_EQ(result[check], "passed");
    EXPECT_EQ(result["scope"], "bounded resource and metadata samples; not full-library completeness");
    // Stops the test on a wrong size, because the loop below indexes four entries in parallel with
    // the copies table.
    ASSERT_EQ(result["samples"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& entry = result["samples"][i];
        const std::string file = copies[i].file;
        EXPECT_EQ(entry["file"], file);
        EXPECT_EQ(entry["bytes"], fs::file_size(output / file));
        // Compared with the digest of the library's file, not the copy's, so the recorded value is
        // checked against the source itself.
        EXPECT_EQ(entry["sha256"], crypto::sha256HexOfFile(pictures.path() / copies[i].original));
        EXPECT_EQ(entry["verified"], true);
    }
    // Pretty-printed with the keys in sorted order.
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"assetCount\""), text.find("\"libraryModified\""));
    EXPECT_LT(text.find("\"scope\""), text.find("\"uploads\""));
    EXPECT_LT(text.find("\"uploads\""), text.find("\"xmpParse\""));

    EXPECT_EQ(userFiles(), before);
}

TEST_F(PhotosSmokeTestTest, ALibraryThatCannotPassFailsWithOneLineAndTheFailedResult) {
    struct Case {
        const char* label;
        // Runs just before the self-test, after the folder has been emptied, so each case starts
        // from nothing but its own files.
        std::function<void()> arrange;
        const char* failureType;
        std::vector<std::string> samplesLeft; ///< files of earlier samples that stay
    };
    const Case cases[] = {
        {"an empty library", [] {}, "CocoaError", {}},
        {"only hidden items and long videos",
         [&] {
             add("hidden.jpg", 1);
             add("long.mov", 2, 25.0);
             writeAt("library.json", R"({"items": {"hidden.jpg": {"hidden": true}}})");
         },
         "CocoaError", {}},
        {"access denied",
         [&] {
             add("photo.jpg", 1);
             writeAt(".pelorin-photo-library/authorization.json", R"({"status": 2})");
         },
         "CocoaError", {}},
        {"limited access",
         [&] {
             add("photo.jpg", 1);
             writeAt(".pelorin-photo-library/authorization.json", R"({"status": 4})");
         },
         "CocoaError", {}},
        {"a damaged second item",
         [&] {
             add("clip.mov", 1, 3.0);
             add("damaged.jpg", 2);
             // Overwrites the valid JPEG but leaves its recorded date and size, so the item still
             // counts as a photo from day 2 and the run fails only after clip.mov has passed.
             writeAt("damaged.jpg", "not a picture at all");
         },
         "CorruptFileError", {"sample-1-resource-1.original", "sample-1.json", "sample-1.xmp"}},
    };
    for (const Case& c : cases) {
        // Also removes the library's state folder, so an authorization file from one case cannot
        // decide the next.
        fs::remove_all(pictures.path());
        fs::create_directories(pictures.path());
        facts->byName.clear();
        lines.clear();
        c.arrange();
        // Each case needs a path of its own, because an output that already exists would be
        // refused before the library is looked at.
        const fs::path output = scratch.path() / c.label;

        EXPECT_FALSE(runInto(output)) << c.label;
        ASSERT_FALSE(lines.empty()) << c.label;
        EXPECT_EQ(lines.back(), std::string("PHOTOS_TEST failed: ") + c.failureType) << c.label;
        // A run that fails at once reports only the failure. The damaged second item comes after
        // one verified sample, which adds a line.
        EXPECT_EQ(lines.size(), c.samplesLeft.empty() ? 1u : 2u) << c.label;
        const std::string text = test::readFile(output / "private-result.json");
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.label << ": compact";
        // Compares the whole object, so the failed result may hold these three keys and nothing
        // more.
        EXPECT_EQ(nlohmann::json::parse(text),
                  nlohmann::json({{"result", "failed"}, {"failureType", c.failureType}, {"libraryModified", false}}))
            << c.label;
        std::vector<std::string> left = c.samplesLeft;
        left.push_back("private-result.json");
        // The first loop rejects unexpected files and the second one missing files. Leftovers of
        // the failing second sample are tolerated, since how far it got is not fixed.
        for (const std::string& name : test::namesIn(output)) {
            if (name.starts_with("sample-2")) continue; // what the failing item got to store
            EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << c.label << ": " << name;
        }
        for (const std::string& name : left) EXPECT_TRUE(fs::exists(output / name)) << c.label << ": " << name;
    }
}

TEST_F(PhotosSmokeTestTest, AnExistingOutputPathIsRefusedWithoutATrace) {
    add("photo.jpg", 1);
    const fs::path folder = scratch.path() / "folder";
    const fs::path file = scratch.path() / "file";
    fs::create_directory(folder);
    std::ofstream(file) << "mine";
    // A dangling link counts as missing to a check that follows links. It must still be refused,
    // or the run could create its output at the link's target.
    fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling");
    for (const fs::path& output : {folder, file, scratch.path() / "dangling"}) {
        EXPECT_FALSE(runInto(output)) << output;
        // Unlike a failed run, a refusal reports no line at all.
        EXPECT_TRUE(lines.empty()) << output;
    }
    // Not even a failed result may be written into a folder that was there before.
    EXPECT_TRUE(test::namesIn(folder).empty());
    EXPECT_EQ(test::readFile(file), "mine");
    EXPECT_FALSE(fs::exists(scratch.path() / "nowhere"));
}

} // namespace
} // namespace pelorin
