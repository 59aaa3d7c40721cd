#include "FolderPhotoLibrary/Library/FolderPairing.h"
#include "FolderPhotoLibrary/Library/LibraryLocation.h"

#include "LibraryFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pelorin {
namespace {

namespace RT = photos::ResourceType;

/// "name:type" per resource, items in pairing order, sidecars as "+name".
std::vector<std::string> describe(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& item : pairFolder(names)) {
        std::string text;
        for (const auto& r : item.resources) text += (text.empty() ? "" : " ") + names[r.file] + ":" + std::to_string(r.type);
        for (size_t s : item.sidecars) text += " +" + names[s];
        if (item.mediaSubtypes & photos::MediaSubtype::photoLive) text += " live";
        if (item.hasAdjustments) text += " adjusted";
        out.push_back(text);
    }
    return out;
}

TEST(FolderPairing, RulesTable) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases{
        {{"IMG_1.JPG"}, {"IMG_1.JPG:1"}},
        {{"clip.mp4"}, {"clip.mp4:2"}},
        {{"IMG_1.HEIC", "img_1.mov"}, {"IMG_1.HEIC:1 img_1.mov:9 live"}},
        {{"IMG_1.JPG", "IMG_1.CR2"}, {"IMG_1.JPG:1 IMG_1.CR2:4"}},
        {{"IMG_1.CR2"}, {"IMG_1.CR2:1"}},
        {{"IMG_0007.JPG", "IMG_E0007.JPG", "IMG_0007.AAE"}, {"IMG_0007.JPG:1 IMG_E0007.JPG:5 IMG_0007.AAE:7 adjusted"}},
        {{"IMG_0008.MOV", "IMG_E0008.MOV"}, {"IMG_0008.MOV:2 IMG_E0008.MOV:6 adjusted"}},
        {{"IMG_0009.HEIC", "IMG_0009.MOV", "IMG_E0009.HEIC", "IMG_E0009.MOV"},
         {"IMG_0009.HEIC:1 IMG_0009.MOV:9 IMG_E0009.HEIC:5 IMG_E0009.MOV:10 live adjusted"}},
        // An edit without its original stands on its own; a lone recipe is no item.
        {{"IMG_E0010.JPG", "IMG_0011.AAE"}, {"IMG_E0010.JPG:1"}},
        // Two movies of one still: the first pairs, the second is an item of its own.
        {{"A.JPG", "A.MOV", "A.MP4"}, {"A.JPG:1 A.MOV:9 live", "A.MP4:2"}},
        // Sidecars describe the item and are files of it, kept as its edit
        // recipe without making it edited; hidden and unknown files take no part.
        {{"B.JPG", "B.JPG.xmp", ".C.JPG", "notes.txt"}, {"B.JPG:1 B.JPG.xmp:7 +B.JPG.xmp"}},
        // Beside an Apple recipe, both sidecars of one base, after it; a lone
        // sidecar is no item.
        {{"IMG_0012.xmp", "IMG_0012.CR2", "IMG_E0012.JPG", "IMG_0012.AAE", "IMG_0012.CR2.xmp", "IMG_0013.xmp"},
         {"IMG_0012.CR2:1 IMG_E0012.JPG:5 IMG_0012.AAE:7 IMG_0012.CR2.xmp:7 IMG_0012.xmp:7 +IMG_0012.CR2.xmp "
          "+IMG_0012.xmp adjusted"}},
        {{"clip.mov", "clip.xmp"}, {"clip.mov:2 clip.xmp:7 +clip.xmp"}},
        // Two stills of one base: both stay, one item each.
        {{"D.JPG", "D.PNG"}, {"D.JPG:1", "D.PNG:1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.names), c.items) << c.names.front();

    // Keys: the same base gives the same key whatever the case of the names.
    EXPECT_EQ(pairFolder({"IMG_1.JPG"})[0].key, pairFolder({"img_1.jpg", "IMG_1.MOV"})[0].key);
}

class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LibraryLocation, EnvironmentThenSettingThenXDGPictures) {
    test::TempDir home;
    EnvVar homeVar("HOME", home.path().string());
    EnvVar config("XDG_CONFIG_HOME", std::nullopt);
    {
        EnvVar env("PELORIN_PHOTO_LIBRARY", "/from/env");
        EXPECT_EQ(resolvePhotoLibraryRoot("/from/setting"), "/from/env");
    }
    EnvVar env("PELORIN_PHOTO_LIBRARY", std::nullopt);
    EXPECT_EQ(resolvePhotoLibraryRoot("/from/setting"), "/from/setting");
    EXPECT_EQ(resolvePhotoLibraryRoot(std::nullopt), home.path() / "Pictures");
    test::writeFile(home.path() / ".config/user-dirs.dirs", "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(resolvePhotoLibraryRoot(std::nullopt), home.path() / "Bilder");
}

} // namespace
} // namespace pelorin
