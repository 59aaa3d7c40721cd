/*
 * Exercises a store that copies pictures and videos into a folder per room and view, on a real
 * temporary directory. Adding checks the source and both identifiers, then copies the file under a
 * name made of its date, a fresh identifier and its extension; listing and removing work from
 * those names. The tests look at the disk directly as well as through the store, so stray folders,
 * leftover temporary files and changes outside the root are noticed. One test makes a write fail
 * to see what remains.
 */
#include "PelorinCore/Spatial/SpatialMemoryStore.h"

#include "PelorinCore/Spatial/SpatialScanError.h"
#include "Platform/Files/FileSystemError.h"
#include "FaultInjectingFileSystem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view memoryRoom = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

} // namespace

// The store is built from the directory and the identifier source, so both must be declared before
// it; members are initialised in order of declaration and destroyed in reverse.
class SpatialMemoryStoreTest : public ::testing::Test {
protected:
    // Keeps sources beside the store's root, not in it, so the root stays absent until the store
    // makes it. The folder is created first because std::ofstream does not create one.
    fs::path source(const std::string& name, const std::string& content = "picture bytes") {
        const fs::path path = dir.path() / "sources" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::vector<std::string> ids(std::string_view view) {
        std::vector<std::string> names;
        for (const SpatialMemoryItem& item : store.items(memoryRoom, view)) names.push_back(item.id());
        return names;
    }

    test::TempDir dir;
    ScriptedIdentifierSource identifiers;
    SpatialMemoryStore store{test::systemFiles(), identifiers, dir.path() / "Memories"};
};

TEST_F(SpatialMemoryStoreTest, AddsUnderDatedNamesAndListsInDateOrder) {
    // The date is 1704067200 seconds after 1970, written as 1704067200000 milliseconds, and the
    // extension is put in lower case.
    const auto video = store.add(source("clip.MOV"), memoryRoom, "view-2", test::at("2024-01-01T00:00:00Z"));
    EXPECT_EQ(video.id(), "1704067200000-00000000-0000-4000-8000-000000000001.mov");
    EXPECT_TRUE(video.isVideo());
    EXPECT_EQ(video.url(), dir.path() / "Memories" / memoryRoom / "view-2" / video.id());
    EXPECT_EQ(test::readFile(video.url()), "picture bytes");
    EXPECT_TRUE(fs::exists(dir.path() / "sources/clip.MOV"));

    // One second is 1000 milliseconds, padded to 13 digits so that sorting names as text also
    // sorts them by date. The suffix goes from 1 to 3 because an identifier is used up between the
    // two visible names.
    const auto early = store.add(source("IMG_0001.JPG"), memoryRoom, "view-2", Date(1));
    EXPECT_EQ(early.id(), "0000000001000-00000000-0000-4000-8000-000000000003.jpg");
    EXPECT_FALSE(early.isVideo());
    // 1000.4996 milliseconds round to 1000, the same stamp as the item before, so the identifier
    // after it settles their order.
    const auto rounded = store.add(source("a.heic"), memoryRoom, "view-2", Date(1.0004996));
    EXPECT_TRUE(rounded.id().starts_with("0000000001000-"));
    EXPECT_EQ(store.items(memoryRoom, "view-2"), (std::vector{early, rounded, video}));
    // Nothing but the files: the temporary names are gone.
    EXPECT_EQ(test::namesIn(dir.path() / "Memories" / memoryRoom / "view-2").size(), 3u);
}

TEST_F(SpatialMemoryStoreTest, ListingSkipsHiddenAndForeignNamesAndCreatesNothing) {
    EXPECT_TRUE(store.items(memoryRoom, "view-1").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "Memories"));
    const fs::path folder = dir.path() / "Memories" / memoryRoom / "view-1";
    // A folder with a picture's extension is listed too: the listing goes by the name and does not
    // check what the entry is.
    fs::create_directories(folder / "sub.jpg");
    for (const char* name : {".DS_Store", "._photo.jpg", "readme.txt", "b.PNG", "a.m4v", "noextension"})
        std::ofstream(folder / name) << "x";
    EXPECT_EQ(ids("view-1"), (std::vector<std::string>{"a.m4v", "b.PNG", "sub.jpg"}));
    // Identifiers that add() would refuse give an empty list here, not an exception.
    EXPECT_TRUE(store.items(memoryRoom, "view 1").empty());
    EXPECT_TRUE(store.items("", "view-1").empty());
}

TEST_F(SpatialMemoryStoreTest, RefusesWhatItCannotKeep) {
    const fs::path photo = source("photo.jpg");
    const fs::path empty = source("empty.jpg", "");
    const fs::path huge = source("huge.mp4");
    // Lengthens the file to one byte over the limit without writing the data. The assertion stops
    // the test if this fails, as the case would otherwise try a small, acceptable file.
    ASSERT_EQ(::truncate(huge.c_str(), SpatialMemoryStore::maxItemBytes + 1), 0); // sparse
    fs::create_directories(dir.path() / "sources/folder.jpg");
    const struct {
        const char* name;
        fs::path source;
        std::string memoryRoom;
        std::string view;
    } cases[] = {
        {"a text file", source("notes.txt"), std::string(memoryRoom), "v"},
        {"no extension", source("picture"), std::string(memoryRoom), "v"},
        {"an empty file", empty, std::string(memoryRoom), "v"},
        {"2 GiB + 1", huge, std::string(memoryRoom), "v"},
        {"a folder", dir.path() / "sources/folder.jpg", std::string(memoryRoom), "v"},
        {"a memoryRoom with a space", photo, "living memoryRoom", "v"},
        {"a view with a slash", photo, std::string(memoryRoom), "a/b"},
        {"view ..", photo, std::string(memoryRoom), ".."},
        {"view .", photo, std::string(memoryRoom), "."},
        {"view ../x", photo, std::string(memoryRoom), "../x"},
        {"memoryRoom ..", photo, "..", "v"},
        {"an empty view", photo, std::string(memoryRoom), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All of these are refused with the same error type, whether the fault is in the source or
        // in an identifier, and before any folder is made.
        EXPECT_THROW(store.add(c.source, c.memoryRoom, c.view, Date(0)), SpatialScanError);
    }
    // Nothing was made, inside the root or beside it.
    EXPECT_FALSE(fs::exists(dir.path() / "Memories"));
    EXPECT_EQ(test::namesIn(dir.path()), (std::vector<std::string>{"sources"}));
    // Letters and digits of any script, and hyphens, are identifiers.
    EXPECT_NO_THROW(store.add(photo, memoryRoom, "K\xC3\xBC" "che-\xD9\xA3-\xE5\x8F\xB0", Date(0)));
    // Here the name and identifiers are acceptable and only the file is absent, so the error comes
    // from the file system.
    EXPECT_THROW(store.add(dir.path() / "sources/missing.jpg", memoryRoom, "v", Date(0)), FileSystemError);
}

TEST_F(SpatialMemoryStoreTest, RemoveStaysBeneathTheRoot) {
    const auto item = store.add(source("p.jpg"), memoryRoom, "view-1", Date(5));
    // Another store's root does not hold the item.
    SpatialMemoryStore sibling(test::systemFiles(), identifiers, dir.path() / "Other");
    EXPECT_THROW(sibling.remove(item), SpatialScanError);
    EXPECT_TRUE(fs::exists(item.url()));
    // A root written with ".." that comes back to the same folder does.
    SpatialMemoryStore roundabout(test::systemFiles(), identifiers, dir.path() / "sources" / ".." / "Memories" / "");
    // The path passes through "sources", which exists because source() made it, and ends in a
    // separator. Neither may stop the root from matching the item's location.
    roundabout.remove(item);
    EXPECT_FALSE(fs::exists(item.url()));
    EXPECT_THROW(store.remove(item), FileSystemError); // already gone
}

TEST_F(SpatialMemoryStoreTest, RemoveRefusesLinksOutOfTheTree) {
    const auto item = store.add(source("p.jpg"), memoryRoom, "view-1", Date(5));
    // The view folder becomes a link to a folder outside the root holding a
    // file of the same name.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // With the same name on the far side of the link, a removal that followed it would find a file
    // to delete.
    std::ofstream(outside / item.id()) << "precious";
    const fs::path viewFolder = dir.path() / "Memories" / memoryRoom / "view-1";
    fs::remove_all(viewFolder);
    fs::create_directory_symlink(outside, viewFolder);
    // The item's path still reads as beneath the root, so comparing the text of the paths would
    // not be enough to refuse this.
    EXPECT_THROW(store.remove(item), SpatialScanError);
    EXPECT_EQ(test::readFile(outside / item.id()), "precious");

    // A file name that is a link, or a folder, is not removed either.
    fs::remove(viewFolder);
    fs::create_directories(viewFolder);
    // Now the folders are genuine and only the last part of the path is a link.
    fs::create_symlink(outside / item.id(), viewFolder / item.id());
    EXPECT_THROW(store.remove(item), SpatialScanError);
    EXPECT_EQ(test::readFile(outside / item.id()), "precious");
}

TEST_F(SpatialMemoryStoreTest, AFailedCopyLeavesNoListedFile) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    // Shares its root with the fixture's store, which can then list the folder without the
    // injected fault.
    SpatialMemoryStore faulty(files, identifiers, dir.path() / "Memories");
    files.failCall(test::FaultInjectingFileSystem::Call::write, 1, ENOSPC);
    EXPECT_THROW(faulty.add(source("p.jpg"), memoryRoom, "view-1", Date(5)), FileSystemError);
    EXPECT_TRUE(store.items(memoryRoom, "view-1").empty());
    // The listing skips hidden and foreign names, so the folder itself is read to show that no
    // partial copy stays under another name.
    EXPECT_TRUE(test::namesIn(dir.path() / "Memories" / memoryRoom / "view-1").empty());
}
