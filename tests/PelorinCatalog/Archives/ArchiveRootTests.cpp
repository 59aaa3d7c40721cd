/*
 * Checks how a destination folder is tied to an identity, by a marker file inside it and a record
 * of its volume, inode and path, and when that record still leads back to the folder. The tests
 * register a folder on fake volume A, change the folder, the marker or the mount table, then
 * resolve the record again. Folders and inodes are real; the mount table is fake, so a remount
 * takes two steps: renaming the folder and editing the table. Refusals arrive as
 * ArchiveIdentityError, malformed markers as DecodingError and a missing file or folder as
 * FileSystemError. The last test feeds damaged bytes to the bookmark decoder.
 */
#include "ArchiveTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::FakeVolumes;
using test::inodeOf;
using Kind = ArchiveIdentityError::Kind;

// Passes when the call throws an ArchiveIdentityError of the given kind. An exception of another
// type is not caught here and ends the test as a failure; the label tells table-driven cases
// apart.
void expectArchiveError(const std::function<void()>& call, Kind kind, const std::string& label = {}) {
    try {
        call();
        ADD_FAILURE() << "no error " << label;
    } catch (const ArchiveIdentityError& e) {
        EXPECT_EQ(e.kind(), kind) << label << ": " << e.what();
    }
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are in place before the next step reads them.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Members are initialised in declaration order: folders and folder are built from volumes, and
// access from folders, so volumes has to stay first.
class ArchiveRootTest : public ::testing::Test {
protected:
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    // The source library's UUID comes first, the destination's second; later tests replace one of
    // the two by position.
    ArchiveIdentity identity{test::randomUUID(), test::randomUUID()};
    fs::path folder = volumes.mountPoint("A") / "Backups";

    void SetUp() override { fs::create_directories(folder); }
};

// A run without faults counts the file system calls of one registration; then each call in turn is
// made to fail or crash, so a new step in registration is covered without changing this test.
TEST_F(ArchiveRootTest, AFullDriveOrACrashAtAnyCallLeavesNoMarkerOrTheWholeOne) {
    test::FaultInjectingFileSystem faulty(test::systemFiles());
    const ArchiveRoot::Access faultyAccess{faulty, test::systemIdentifiers(), folders};
    ArchiveRoot::registerFolder(folder, identity, faultyAccess);
    const std::string whole = test::readFile(folder / ArchiveRoot::markerName);
    const int calls = faulty.callCount();
    enum class Fault { driveFull, quotaFull, crash };
    for (const Fault fault : {Fault::driveFull, Fault::quotaFull, Fault::crash}) {
        for (int n = 1; n <= calls; ++n) {
            const std::string label = "fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                                      std::to_string(n);
            // Without this the next round would find the marker of an earlier one and not write
            // its own. It goes to the real file system, past the fault counter.
            fs::remove(folder / ArchiveRoot::markerName);
            if (fault == Fault::crash) faulty.crashAtCall(n);
            else faulty.failCall(std::nullopt, n, fault == Fault::driveFull ? ENOSPC : EDQUOT);
            // A normal return is accepted too: what counts is the state of the folder checked
            // below. An ordinary error must still be recognisable as a full drive, for a quota as
            // well.
            try {
                ArchiveRoot::registerFolder(folder, identity, faultyAccess);
            } catch (const test::SimulatedCrash&) {
            } catch (const FileSystemError& e) {
                EXPECT_TRUE(e.isDriveFull()) << label << ": " << e.what();
            }
            // A crash also loses what had not been synced, so a marker given its final name before
            // its bytes were synced would fail the comparison below. A full drive loses nothing
            // already written.
            if (fault == Fault::crash) faulty.dropUnsyncedData();
            const FileDescriptor top = test::systemFiles().openFolder(folder);
            // An interrupted write may leave its temporary file behind. After the sweep the folder
            // must be empty or hold the marker alone.
            sweepTemporaryFiles(test::systemFiles(), top.get());
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
            if (left.empty()) continue;
            EXPECT_EQ(left, std::vector<std::string>{ArchiveRoot::markerName}) << label;
            EXPECT_EQ(test::readFile(folder / ArchiveRoot::markerName), whole) << label;
            // What is left is a marker a later registration accepts.
            EXPECT_NO_THROW(ArchiveRoot::registerFolder(folder, identity, access)) << label;
        }
    }
}

TEST_F(ArchiveRootTest, RegisteringWritesThePrettyMarkerAndAProvenRoot) {
    const ArchiveRoot root = ArchiveRoot::registerFolder(folder, identity, access);
    EXPECT_EQ(root.identity, identity);
    // In the fake tree volume A is mounted from /dev/sdb1, and the by-uuid link to that device is
    // named AAAA-1111.
    EXPECT_EQ(root.volumeID, "AAAA-1111");
    EXPECT_EQ(root.inode, inodeOf(folder));
    EXPECT_EQ(root.resolve(access), folder);

    const std::string marker = test::readFile(folder / ArchiveRoot::markerName);
    // Keys are written in alphabetical order. A missing destinationID would give npos, which is
    // less than nothing, so this also proves that the key is there.
    EXPECT_LT(marker.find("destinationID"), marker.find("sourceLibraryID"));
    EXPECT_NE(marker.find('\n'), std::string::npos);
    EXPECT_EQ(ArchiveRoot::readMarker(folder, test::systemFiles()), identity);
    for (const auto& entry : fs::directory_iterator(folder))  // no temporary file left behind
        EXPECT_EQ(entry.path().filename(), ArchiveRoot::markerName);

    // Again with the same identity: the marker's bytes stay, the record is the same.
    const auto written = fs::last_write_time(folder / ArchiveRoot::markerName);
    EXPECT_EQ(ArchiveRoot::registerFolder(folder, identity, access), root);
    EXPECT_EQ(test::readFile(folder / ArchiveRoot::markerName), marker);
    // Equal bytes would also fit a rewrite of the same content; the unchanged write time rules
    // that out.
    EXPECT_EQ(fs::last_write_time(folder / ArchiveRoot::markerName), written);

    // The record codes as JSON and back; the location record carries it.
    const StorageLocation location{"Drive", root};
    const std::string json = JSONEncoder::pelorin().encode(location);
    EXPECT_EQ(JSONDecoder::pelorin().decode<StorageLocation>(json), location);
}

// Each attempt changes one of the two UUIDs and keeps the other, so a check that compared just one
// of them would fail here.
TEST_F(ArchiveRootTest, AFolderOfAnotherIdentityIsRefused) {
    ArchiveRoot::registerFolder(folder, identity, access);
    const std::string marker = test::readFile(folder / ArchiveRoot::markerName);
    expectArchiveError([&] { ArchiveRoot::registerFolder(folder, {test::randomUUID(), identity.destinationID}, access); },
                       Kind::mismatch, "other library");
    expectArchiveError([&] { ArchiveRoot::registerFolder(folder, {identity.sourceLibraryID, test::randomUUID()}, access); },
                       Kind::mismatch, "other destination");
    EXPECT_EQ(test::readFile(folder / ArchiveRoot::markerName), marker);
}

TEST_F(ArchiveRootTest, HostileMarkersAreRefusedWithoutReadingThem) {
    const fs::path elsewhere = volumes.mountPoint("A") / "valid.json";
    writeText(elsewhere, JSONEncoder::pelorin().encode(identity));
    const fs::path marker = folder / ArchiveRoot::markerName;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<Kind> kind;  // nothing: a decoding error
    };
    // The cases with a kind must be refused for what the marker is, a link, a special file or too
    // large, before its content is parsed. The link to a valid marker shows this best: following
    // it would yield the right identity.
    const Case cases[] = {
        {"symbolic link to a valid marker", [&] { fs::create_symlink(elsewhere, marker); }, Kind::invalidIdentity},
        {"dangling symbolic link", [&] { fs::create_symlink(folder / "nowhere", marker); }, Kind::invalidIdentity},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, Kind::invalidIdentity},
        {"directory", [&] { fs::create_directory(marker); }, Kind::invalidIdentity},
        {"100 MB file", [&] {
             // The file begins with a valid identity and is then extended with zero bytes, so
             // parsing it would give a DecodingError instead of the expected refusal.
             writeText(marker, JSONEncoder::pelorin().encode(identity));
             fs::resize_file(marker, 100'000'000);
         },
         Kind::invalidIdentity},
        {"invalid JSON", [&] { writeText(marker, "{\"destinationID\": "); }, std::nullopt},
        {"JSON of another shape", [&] { writeText(marker, "[1,2]"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears whatever the previous case made, including a directory. A symbolic link is
        // removed itself, not the file it points to.
        fs::remove_all(marker);
        c.make();
        const auto started = std::chrono::steady_clock::now();
        if (c.kind) {
            expectArchiveError([&] { ArchiveRoot::readMarker(folder, test::systemFiles()); }, *c.kind, c.name);
            // Registration reads the same marker and writes nothing over it.
            expectArchiveError([&] { ArchiveRoot::registerFolder(folder, identity, access); }, *c.kind, c.name);
        } else {
            EXPECT_THROW(ArchiveRoot::readMarker(folder, test::systemFiles()), DecodingError) << c.name;
            EXPECT_THROW(ArchiveRoot::registerFolder(folder, identity, access), DecodingError) << c.name;
        }
        // The limit spans both the read and the registration. A reader that blocked on opening the
        // FIFO would not get this far and would show as a hanging test.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    }
    fs::remove_all(marker);
    EXPECT_THROW(ArchiveRoot::readMarker(folder, test::systemFiles()), FileSystemError);
}

TEST_F(ArchiveRootTest, PhysicalIdentityNeedsAPlainDirectoryPath) {
    const fs::path link = volumes.mountPoint("A") / "link";
    fs::create_directory_symlink(folder, link);
    fs::create_directories(folder / "inner");
    writeText(folder / "file", "x");
    const std::pair<fs::path, const char*> refused[] = {
        {link, "the folder is a link"},
        {link / "inner", "a link on the way"},
        {fs::path("relative/path"), "relative"},
        {folder / ".." / "Backups", "a parent step"},
        {folder / "." / "inner", "a dot step"},
        {folder / "file", "not a directory"},
    };
    // Apart from the relative path and the plain file, these paths lead to existing directories,
    // so it is the form of the path that is refused: Backups/../Backups names the registered
    // folder itself.
    for (const auto& [path, label] : refused)
        expectArchiveError([&] { ArchiveRoot::physicalIdentity(path, access); }, Kind::rootChanged, label);
    EXPECT_THROW(ArchiveRoot::physicalIdentity(folder / "missing", access), FileSystemError);
    const auto physical = ArchiveRoot::physicalIdentity(volumes.mountPoint("B"), access);
    // Volume B has no UUID, so its identifier falls back to the device number in the mount table,
    // 0:77.
    EXPECT_EQ(physical.volumeID, "dev:0:77");
    EXPECT_EQ(physical.inode, inodeOf(volumes.mountPoint("B")));

    // Registering through a link writes no marker.
    expectArchiveError([&] { ArchiveRoot::registerFolder(link, identity, access); }, Kind::rootChanged);
    // Looks in the folder the link points to, where a marker written through the link would have
    // landed.
    EXPECT_FALSE(fs::exists(folder / ArchiveRoot::markerName));
}

TEST_F(ArchiveRootTest, ResolvingFollowsARemountedDriveAndRefusesAnyOtherFolder) {
    const ArchiveRoot root = ArchiveRoot::registerFolder(folder, identity, access);

    // Mounted under another name: found by file system and path within it.
    fs::rename(volumes.mountPoint("A"), volumes.mountPoint("A 2"));
    // The rename kept the inode, and the table now has to follow: the entry for the old name goes,
    // and the same volume appears at the new one. The record still says mnt/A/Backups; volume
    // AAAA-1111 is found at "mnt/A 2" and Backups is appended.
    volumes.unmount("A");
    volumes.mount("A", "A 2");
    EXPECT_EQ(root.resolve(access), volumes.mountPoint("A 2") / "Backups");

    // Unplugged: the bookmark does not resolve; nothing is mounted.
    const fs::path offline = volumes.mountPoint("A").parent_path().parent_path() / "offline";
    volumes.unmount("A 2");
    // Moved out of mnt instead of deleted, so that the same inode can come back when the drive is
    // plugged in again below.
    fs::rename(volumes.mountPoint("A 2"), offline);
    try {
        root.resolve(access);
        ADD_FAILURE() << "resolved without the drive";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    fs::rename(offline, volumes.mountPoint("A"));
    volumes.mount("A", "A");
    EXPECT_EQ(root.resolve(access), folder);
}

TEST_F(ArchiveRootTest, MovedOrSwappedRootsAreRefused) {
    const ArchiveRoot root = ArchiveRoot::registerFolder(folder, identity, access);
    const fs::path moved = volumes.mountPoint("A") / "Moved";
    const std::string marker = test::readFile(folder / ArchiveRoot::markerName);

    // A copy with the same marker in its place (another inode).
    fs::rename(folder, moved);
    // The original still exists under its other name, so the new directory cannot be given the
    // same inode number.
    fs::create_directory(folder);
    writeText(folder / ArchiveRoot::markerName, marker);
    expectArchiveError([&] { root.resolve(access); }, Kind::rootChanged, "other inode");

    // A symbolic link to the real folder in its place.
    fs::remove_all(folder);
    // Following this link would reach the recorded inode and the right marker, so the refusal has
    // to come from the link itself.
    fs::create_directory_symlink(moved, folder);
    expectArchiveError([&] { root.resolve(access); }, Kind::rootChanged, "symbolic link");

    // The real folder back, but now on another file system.
    fs::remove(folder);
    fs::rename(moved, folder);
    // The record still resolves after the two refusals, so the next one can be due to the mount
    // table alone.
    EXPECT_EQ(root.resolve(access), folder);
    volumes.unmount("A");
    volumes.mount("B", "A");
    expectArchiveError([&] { root.resolve(access); }, Kind::rootChanged, "other file system");
    volumes.mount("A", "A");

    // Re-marked for another library.
    fs::remove(folder / ArchiveRoot::markerName);
    writeText(folder / ArchiveRoot::markerName, JSONEncoder::pelorin().encode(ArchiveIdentity{test::randomUUID(), identity.destinationID}));
    // The folder and its inode are unchanged here. A foreign marker counts as a changed root when
    // resolving, but as a mismatch when registering.
    expectArchiveError([&] { root.resolve(access); }, Kind::rootChanged, "other marker");

    // No marker at all: the platform's error.
    fs::remove(folder / ArchiveRoot::markerName);
    EXPECT_THROW(root.resolve(access), FileSystemError);
}

// Where the file system type says inode numbers do not last, a new inode is accepted as long as
// place and marker agree; elsewhere it means another folder.
TEST_F(ArchiveRootTest, OnDrivesWithoutLastingInodesTheRootIsKnownByItsPlaceAndMarker) {
    struct Case {
        const char* label;
        std::optional<uint64_t> reportedType;  // absent: the real file system
        bool newInodeAccepted;
    };
    const Case cases[] = {{"ext4", std::nullopt, false}, {"vfat", 0x4d44, true}, {"exFAT", 0x2011BAB0, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::FaultInjectingFileSystem files(test::systemFiles());
        files.reportFileSystemType(c.reportedType);
        // The drives with a reported type also refuse links, so registering and writing there have
        // to succeed without them.
        files.refuseLinks(c.reportedType.has_value());
        const ArchiveRoot::Access driveAccess{files, test::systemIdentifiers(), folders};
        const fs::path here = volumes.mountPoint("A") / ("Drive" + std::to_string(n++));
        fs::create_directories(here);
        const ArchiveRoot root = ArchiveRoot::registerFolder(here, identity, driveAccess);
        const std::string marker = test::readFile(here / ArchiveRoot::markerName);

        // What a remount does to such a drive: the same folder, same place,
        // same marker, another inode.
        fs::rename(here, here.string() + ".old");
        fs::create_directory(here);
        writeText(here / ArchiveRoot::markerName, marker);
        // Keeping the old folder under another name prevents its inode number from being reused;
        // otherwise the case would prove nothing.
        ASSERT_NE(inodeOf(here), root.inode);
        if (c.newInodeAccepted) {
            EXPECT_EQ(root.resolve(driveAccess), here) << c.label;
            // The writer is given the record with the old inode, so it must accept the new one
            // just as resolving does.
            ArchiveWriter writer(root, false, driveAccess);
            writer.write(crypto::bytesOf("x"), "file");
            EXPECT_EQ(test::readFile(here / "file"), "x") << c.label;
        } else {
            expectArchiveError([&] { root.resolve(driveAccess); }, Kind::rootChanged, c.label);
        }
        // Another marker is never accepted.
        fs::remove(here / ArchiveRoot::markerName);
        writeText(here / ArchiveRoot::markerName,
                  JSONEncoder::pelorin().encode(ArchiveIdentity{test::randomUUID(), identity.destinationID}));
        // On vfat and exFAT the new inode was accepted a moment ago, so here the marker alone
        // decides.
        expectArchiveError([&] { root.resolve(driveAccess); }, Kind::rootChanged, c.label);
    }
}

TEST(FolderBookmarks, BrokenBookmarksAreRefused) {
    const FolderBookmarks::Contents contents{"/media/x", "AAAA", 42, "/x"};
    const auto bytes = FolderBookmarks::encode(contents);
    EXPECT_EQ(FolderBookmarks::decode(bytes), contents);
    // Starts with no bytes at all and with a valid bookmark that lacks its last byte; one with a
    // byte too many follows.
    std::vector<std::vector<uint8_t>> broken{{}, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)};
    auto extra = bytes;
    extra.push_back('x');
    broken.push_back(extra);
    // Encoding does not check its input, so it can produce well-formed bookmarks with a relative
    // path or an empty volume, which decoding has to refuse.
    broken.push_back(FolderBookmarks::encode({"relative", "AAAA", 1, "/x"}));
    broken.push_back(FolderBookmarks::encode({"/a", "", 1, "/x"}));
    broken.push_back(std::vector<uint8_t>(FolderBookmarks::maxBookmarkBytes + 1, 'a'));
    std::string badInode(bytes.begin(), bytes.end());
    // The inode is stored behind its length, 42 as "2:42". Swapping in "4x" keeps the length
    // right, so the refusal must come from reading the number.
    badInode.replace(badInode.find("2:42"), 4, "2:4x");
    broken.emplace_back(badInode.begin(), badInode.end());
    for (const auto& b : broken) {
        try {
            FolderBookmarks::decode(b);
            ADD_FAILURE() << std::string(b.begin(), b.end());
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
    }
}

} // namespace
} // namespace pelorin
