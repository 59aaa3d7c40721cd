// The folder copy over the folder photo library itself: what the user keeps
// about a photo (title, caption, keywords, people) reaches the copy's
// sidecars, also after it is edited, and a photo edited in place is copied
// again.

#include "FolderCopyTestSupport.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"

#include <map>
#include <mutex>

namespace pelorin::test {
namespace {

/// Facts by file name, changed by the test between scans.
class EditableFacts final : public MediaFactsReader {
public:
    MediaFacts read(const std::filesystem::path& file) const override {
        std::lock_guard lock(mutex_);
        const auto it = byName_.find(file.filename().string());
        return it == byName_.end() ? MediaFacts{} : it->second;
    }
    void set(const std::string& name, MediaFacts facts) {
        std::lock_guard lock(mutex_);
        byName_[name] = std::move(facts);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, MediaFacts> byName_;
};

MediaFacts factsOf(std::optional<std::string> title, std::vector<std::string> keywords,
                   std::vector<std::string> people) {
    MediaFacts f;
    f.creationDate = Date(1'704'100'000);
    f.pixelWidth = 64;
    f.pixelHeight = 48;
    f.title = std::move(title);
    f.keywords = std::move(keywords);
    f.people = std::move(people);
    return f;
}

TEST_F(FolderCopyTest, EditedTitlesKeywordsAndPeopleOfTheFolderLibraryReachTheSidecars) {
    const fs::path pictures = dir.path() / "Pictures";
    fs::create_directories(pictures);
    const fs::path photo = pictures / "lake.jpg";
    writeFileBytes(photo, markedCopy(jpegBytes(), 1, false));
    auto facts = std::make_shared<EditableFacts>();
    facts->set("lake.jpg", factsOf("Lake", {"water", "Alps"}, {"Ann"}));
    FolderPhotoLibrary::Options options;
    options.factsReader = facts;
    options.scanWorkers = 1;
    // The library stamps a change with the time it saw it: a day ahead of the
    // file times here, so that the edit below reads as minutes later.
    ScriptedWallClock now{std::chrono::system_clock::now() + std::chrono::hours(24)};
    FolderPhotoLibrary folder(systemFiles(), pictures, now, systemIdentifiers(), options);

    NoSpaceInfo space;
    const fs::path staging = dir.path() / "staging";
    int made = 0;
    auto engine = std::make_unique<FolderCopyEngine>(ExportEngine::Configuration{
        .layout = LibraryLayout(root),
        .catalog = catalog,
        .library = folder,
        .files = systemFiles(),
        .identifiers = systemIdentifiers(),
        .clock = clock,
        .metadataLibraryURL = pictures,
        .onStatus = {},
        .photosDetails =
            [&](const fs::path& database) -> std::shared_ptr<PhotosDetailsProvider> {
                ++made;
                EXPECT_EQ(database, pictures / FolderPhotoLibrary::stateFolderName / "Photos.sqlite");
                return PhotosDatabaseDetailsService::forDatabase({systemFiles(), systemIdentifiers(), now, space},
                                                                 database, staging, 0, 0);
            },
    });
    const auto sidecars = [&] {
        const std::string id = folder.fetchAssets(photos::FetchOptions{}).at(0).localIdentifier;
        const std::string path = *stored(id).resources.at(0).relativePath;
        return std::pair{JSONDecoder::pelorin().decode<AssetRecord>(
                             fileBytes(root / LibraryLayout::sidecarPath(path, "json"))),
                         fileBytes(root / LibraryLayout::sidecarPath(path, "xmp"))};
    };

    ASSERT_EQ(runOnce(*engine).phase, Phase::finished) << engine->status().failure;
    {
        const auto [json, xmp] = sidecars();
        EXPECT_EQ(json.title, "Lake");
        EXPECT_EQ(json.keywords, (std::vector<std::string>{"Alps", "water"}));
        EXPECT_EQ(json.people, (std::vector<std::string>{"Ann"}));
        EXPECT_NE(xmp.find("Lake"), std::string::npos);
        EXPECT_NE(xmp.find("Alps"), std::string::npos);
    }

    // The user retitles the photo, drops a keyword and names someone else:
    // the file changes on disk and the library reads it again.
    now.advance(std::chrono::minutes(2));
    facts->set("lake.jpg", factsOf("Frozen lake", {"Alps"}, {"Bob"}));
    writeFileBytes(photo, markedCopy(jpegBytes(), 2, false));
    folder.rescan();
    ASSERT_EQ(runOnce(*engine).phase, Phase::finished) << engine->status().failure;
    const auto [json, xmp] = sidecars();
    EXPECT_EQ(json.title, "Frozen lake");
    EXPECT_EQ(json.keywords, (std::vector<std::string>{"Alps"}));
    EXPECT_EQ(json.people, (std::vector<std::string>{"Bob"}));
    EXPECT_NE(xmp.find("Frozen lake"), std::string::npos);
    EXPECT_EQ(xmp.find("water"), std::string::npos);
    EXPECT_EQ(xmp.find("Ann"), std::string::npos);
    EXPECT_TRUE(fileBytes(root / *json.resources.at(0).relativePath) == markedCopy(jpegBytes(), 2, false))
        << "the copy holds the edited file";
    EXPECT_EQ(made, 1) << "one reader for the library, kept between runs";
}

} // namespace
} // namespace pelorin::test
