/*
 * Exercises the stores for saved room scans with their memory photos and for the one pending scan
 * draft, against a real temporary folder. Both stores of the fixture share one fault-injecting
 * file system, so a failure armed there hits the next matching call whichever store makes it.
 * Results are checked through the stores' own loads and by looking at the files on disk. The
 * failure tests save good data first, arm an error, and then check that the earlier data survived.
 */
#include "PelorinCore/Spatial/SpatialDraftStore.h"
#include "PelorinCore/Spatial/SpatialRoomStore.h"

#include "Platform/Files/FileSystemError.h"
#include "FaultInjectingFileSystem.h"
#include "SpatialFixtures.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/xattr.h>

using namespace pelorin;
namespace fs = std::filesystem;
using Call = test::FaultInjectingFileSystem::Call;

namespace {

/// The backup mark of `folder`, or nothing when it has none; skips the test
/// where the file system keeps no user attributes.
std::optional<std::string> backupMark(const fs::path& folder) {
    char value[64];
    // The attribute value has no terminating zero, so the string is built from the returned
    // length. A value over 64 bytes makes the call fail and reads as no mark, just like a missing
    // attribute.
    const ssize_t size = ::getxattr(folder.c_str(), "user.xdg.robots.backup", value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

bool userAttributesSupported(const fs::path& folder) {
    // errno is read only after a failed call. Failures other than ENOTSUP count as supported, so
    // the test runs and shows them instead of being skipped.
    return ::setxattr(folder.c_str(), "user.pelorin.probe", "1", 1, 0) == 0 || errno != ENOTSUP;
}

// Takes its identifier from validScan, and tests compare a loaded draft with a freshly built one,
// so that identifier has to be the same on each call. Zero views give a draft that save refuses.
SpatialScanDraft draftNamed(std::string_view name, int views = 1) {
    return SpatialScanDraft(test::validScan().id, name, test::validViews(views), std::nullopt, false);
}

} // namespace

class SpatialStoresTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the folder has to exist before the
    // stores take paths in it, and the wrapper before the stores that refer to it.
    test::TempDir dir;
    test::FaultInjectingFileSystem files{test::systemFiles()};
    SpatialRoomStore rooms{files, test::systemIdentifiers(), dir.path() / "Rooms"};
    SpatialDraftStore drafts{files, test::systemIdentifiers(), dir.path() / "Drafts"};
    fs::path draftFile() const { return dir.path() / "Drafts" / "pending-draft.json"; }
};

TEST_F(SpatialStoresTest, RoomFilesAreNamedByTheUpperCaseIdentifier) {
    const UUID id = *UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(rooms.file(id), dir.path() / "Rooms" / "6F9619FF-8B86-D011-B42D-00C04FC964FF.json");
    // The empty last part makes the expected path end in a separator; path comparison tells
    // "Memories" from "Memories/".
    EXPECT_EQ(rooms.memories().root(), dir.path() / "Rooms" / "Memories" / "");
}

TEST_F(SpatialStoresTest, RoomsSaveLoadAndDeleteWithTheirMemories) {
    const SpatialRoomScan scan = test::validScan();
    // A missing room is an error here, whereas a missing draft loads as nothing.
    EXPECT_THROW(rooms.load(scan.id), FileSystemError);
    rooms.save(scan);
    EXPECT_EQ(rooms.load(scan.id), scan);
    EXPECT_EQ(SpatialRoomScan::decode(test::readFile(rooms.file(scan.id))), scan);

    SpatialRoomScan renamed = scan;
    renamed.name = "Pantry";
    rooms.save(renamed);
    EXPECT_EQ(rooms.load(scan.id), renamed);
    EXPECT_EQ(test::namesIn(dir.path() / "Rooms").size(), 1u); // no temporary file left

    SpatialRoomScan broken = scan;
    broken.views.clear();
    EXPECT_THROW(rooms.save(broken), SpatialScanError);
    EXPECT_EQ(rooms.load(scan.id), renamed);

    const fs::path photo = dir.path() / "photo.jpg";
    std::ofstream(photo) << "jpeg";
    SpatialMemoryStore memories = rooms.memories();
    const std::string roomID = scan.id.uuidString();
    memories.add(photo, roomID, "view-0", Date(1));
    memories.add(photo, roomID, "view-1", Date(2));
    // This room has memories but no scan file; it shows that deleting one room leaves another's
    // folder alone.
    const UUID other = test::randomUUID();
    memories.add(photo, other.uuidString(), "view-0", Date(3));

    rooms.deleteRoom(scan.id);
    EXPECT_FALSE(fs::exists(rooms.file(scan.id)));
    EXPECT_FALSE(fs::exists(dir.path() / "Rooms" / "Memories" / roomID));
    EXPECT_TRUE(memories.items(roomID, "view-0").empty());
    EXPECT_EQ(memories.items(other.uuidString(), "view-0").size(), 1u);
    EXPECT_NO_THROW(rooms.deleteRoom(scan.id)); // nothing left to delete
    SpatialRoomStore nowhere(files, test::systemIdentifiers(), dir.path() / "missing");
    EXPECT_NO_THROW(nowhere.deleteRoom(scan.id));
}

TEST_F(SpatialStoresTest, AFailedMemoryRemovalKeepsTheScanFile) {
    const SpatialRoomScan scan = test::validScan();
    rooms.save(scan);
    const fs::path photo = dir.path() / "photo.jpg";
    std::ofstream(photo) << "jpeg";
    rooms.memories().add(photo, scan.id.uuidString(), "view-0", Date(1));
    // Fails the first removal deleteRoom asks for. The scan file has to outlive that failure, so
    // the room can still be found and deleted later.
    files.failCall(Call::remove, 1, EIO);
    EXPECT_THROW(rooms.deleteRoom(scan.id), FileSystemError);
    EXPECT_TRUE(fs::exists(rooms.file(scan.id)));
}

TEST_F(SpatialStoresTest, DraftsSaveLoadAndRetire) {
    EXPECT_FALSE(drafts.load());
    EXPECT_NO_THROW(drafts.retire(test::validScan().id));

    const SpatialScanDraft first = draftNamed("Hall");
    drafts.save(first);
    EXPECT_EQ(drafts.load(), first);
    EXPECT_FALSE(nlohmann::json::parse(test::readFile(draftFile())).contains("worldMap"));
    EXPECT_EQ(fs::status(draftFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another scan's draft replaces it, whatever its identifier.
    SpatialScanDraft second(test::randomUUID(), "Study", test::validViews(3), std::vector<std::uint8_t>(5, 9), true);
    drafts.save(second);
    EXPECT_EQ(drafts.load(), second);
    ASSERT_TRUE(drafts.load()->roomScan());

    // A late retire for a scan that has been replaced must not delete the newer draft.
    drafts.retire(first.id); // not this draft's scan: it stays
    EXPECT_EQ(drafts.load(), second);
    drafts.retire(second.id);
    EXPECT_FALSE(fs::exists(draftFile()));
    EXPECT_FALSE(drafts.load());
}

TEST_F(SpatialStoresTest, ABrokenDraftIsNeitherWrittenNorRead) {
    drafts.save(draftNamed("Hall"));
    const std::string before = test::readFile(draftFile());
    // With the counts at zero, the check below proves that a draft is validated before the file
    // system is touched at all.
    files.resetCounts();
    EXPECT_THROW(drafts.save(draftNamed("Hall", 0)), SpatialScanError);
    EXPECT_EQ(files.callCount(), 0);
    EXPECT_EQ(test::readFile(draftFile()), before);

    auto json = nlohmann::json::parse(before);
    json["schemaVersion"] = 2;
    std::ofstream(draftFile(), std::ios::trunc) << json.dump();
    EXPECT_THROW(drafts.load(), SpatialScanError);
    // Retiring has to read the draft to compare identifiers, so one it cannot read raises the
    // error and stays on disk.
    EXPECT_THROW(drafts.retire(draftNamed("Hall").id), SpatialScanError);
    EXPECT_TRUE(fs::exists(draftFile()));
    drafts.save(draftNamed("Hall")); // a save replaces the unreadable file
    EXPECT_EQ(drafts.load(), draftNamed("Hall"));
}

TEST_F(SpatialStoresTest, SavingMarksTheFolderExcludedFromBackup) {
    fs::create_directories(dir.path() / "Drafts");
    // The probe attribute goes on the parent folder, so Drafts itself is still unmarked for the
    // next check.
    if (!userAttributesSupported(dir.path())) GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_FALSE(backupMark(dir.path() / "Drafts"));
    drafts.save(draftNamed("Hall"));
    EXPECT_EQ(backupMark(dir.path() / "Drafts"), "false");
    EXPECT_FALSE(backupMark(draftFile()));
}

TEST_F(SpatialStoresTest, AFailedBackupMarkWritesNothingExceptWhereMarksAreUnsupported) {
    drafts.save(draftNamed("Hall"));
    const std::string before = test::readFile(draftFile());
    const struct {
        int error;
        bool saved;
    } cases[] = {{EIO, false}, {EPERM, false}, {ENOSPC, false}, {ENOTSUP, true}};
    // The ENOTSUP row has to stay last: its save succeeds and changes the file, while the failing
    // rows compare the file with `before`. The error number in the new name makes each draft
    // differ from "Hall", so an unwanted write would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        files.failCall(Call::attribute, 1, c.error);
        const SpatialScanDraft next = draftNamed("Room " + std::to_string(c.error));
        if (c.saved) {
            drafts.save(next);
            EXPECT_EQ(drafts.load(), next);
        } else {
            try {
                drafts.save(next);
                ADD_FAILURE() << "saved";
            } catch (const FileSystemError& e) {
                EXPECT_EQ(e.code(), c.error);
            }
            EXPECT_EQ(test::readFile(draftFile()), before);
        }
    }
}

TEST_F(SpatialStoresTest, AFailedDraftWriteKeepsTheEarlierDraft) {
    drafts.save(draftNamed("Hall"));
    for (const Call call : {Call::create, Call::write, Call::sync, Call::rename}) {
        SCOPED_TRACE(test::FaultInjectingFileSystem::name(call));
        // The 1 counts from this call on, since earlier saves have already made the same kinds of
        // call.
        files.failCall(call, 1, ENOSPC);
        EXPECT_THROW(drafts.save(draftNamed("Attic")), FileSystemError);
        EXPECT_EQ(drafts.load(), draftNamed("Hall"));
        EXPECT_EQ(test::namesIn(dir.path() / "Drafts"), (std::vector<std::string>{"pending-draft.json"}));
    }
}

TEST_F(SpatialStoresTest, LeftoverTemporaryFilesAreSweptAtTheNextSave) {
    fs::create_directories(dir.path() / "Drafts");
    std::ofstream(dir.path() / "Drafts" / ".pelorin-write-00000000-0000-4000-8000-000000000001") << "half";
    std::ofstream(dir.path() / "Drafts" / "notes.txt") << "mine";
    // The save clears the stale temporary file but leaves a file it does not recognise.
    drafts.save(draftNamed("Hall"));
    EXPECT_EQ(test::namesIn(dir.path() / "Drafts"), (std::vector<std::string>{"notes.txt", "pending-draft.json"}));
}
