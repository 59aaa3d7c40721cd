// Destination status: the hub's rules over what a volume tells (scripted),
// the offline shape for a missing, replaced or re-marked folder (never
// thrown), and a folder on this machine's own disk read from the system.

#include "ArchiveTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// Sets up a hub whose knowledge of volumes is scripted. The facts object is shared between the
// test and the hubs it opens, so a test can change what a volume tells while a hub stays open. As
// members are built in declaration order, volumes, files and folders must stay above access.
class DestinationStatusTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    test::FaultInjectingFileSystem files{test::systemFiles()};
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    std::shared_ptr<ScriptedVolumeInfo> facts = std::make_shared<ScriptedVolumeInfo>();
    fs::path hubFolder = volumes.mountPoint("A") / "home" / "Library Hub";
    fs::path drive = volumes.mountPoint("A") / "Drive" / "Photos";

    StorageHub openHub() { return StorageHub(hubFolder, access, facts); }

    static VolumeFacts fullFacts() {
        // The two free-space figures differ on purpose, 900 and 1000, so an expected status shows
        // which of them the hub chose.
        VolumeFacts v;
        v.name = "Photo Disk";
        v.uuid = "5E5E-0001";
        v.totalBytes = 4'000'000'000'000;
        v.availableBytes = 900;
        v.availableForImportantUsage = 1'000;
        v.isInternal = false;
        v.isReadOnly = false;
        return v;
    }
};

TEST_F(DestinationStatusTest, TheVolumesFactsAreShownByTheHubsRules) {
    fs::create_directories(drive);
    StorageHub hub = openHub();
    const StorageLocation location = hub.addDestination(drive, "Photo Drive");

    struct Case {
        const char* label;
        std::optional<VolumeFacts> facts;
        bool denyWrites;
        DestinationStatus expected;
    };
    // Fills in what every online status here shares: the location, the online flag and the drive's
    // path. Only the values that depend on the volume are left to each case.
    const auto online = [&](std::optional<std::string> name, std::optional<std::string> uuid,
                            std::optional<int64_t> total, std::optional<int64_t> available, bool writable,
                            std::optional<bool> internal) {
        return DestinationStatus{location, true,  drive.string(), std::move(name), std::move(uuid),
                                 total,    available, writable,   internal};
    };
    // Starts from a fresh copy of the full facts each time, so a case differs from the first one
    // only in what it changes.
    const auto with = [](const std::function<void(VolumeFacts&)>& change) {
        VolumeFacts v = fullFacts();
        change(v);
        return std::optional<VolumeFacts>(v);
    };
    // The figure for important use wins unless it is missing or 0; then the plain figure, 900, is
    // shown, and with neither there is no figure. Writable needs both a volume not flagged
    // read-only and a folder that accepts writes. A volume that tells nothing still leaves the
    // folder online.
    const Case cases[] = {
        {"every fact told", fullFacts(), false,
         online("Photo Disk", "5E5E-0001", 4'000'000'000'000, 1'000, true, false)},
        {"0 bytes for important use", with([](VolumeFacts& v) { v.availableForImportantUsage = 0; }), false,
         online("Photo Disk", "5E5E-0001", 4'000'000'000'000, 900, true, false)},
        {"no figure for important use", with([](VolumeFacts& v) { v.availableForImportantUsage.reset(); }), false,
         online("Photo Disk", "5E5E-0001", 4'000'000'000'000, 900, true, false)},
        {"no free figure at all", with([](VolumeFacts& v) {
             v.availableForImportantUsage = 0;
             v.availableBytes.reset();
         }),
         false, online("Photo Disk", "5E5E-0001", 4'000'000'000'000, std::nullopt, true, false)},
        {"read-only volume, writable folder", with([](VolumeFacts& v) { v.isReadOnly = true; }), false,
         online("Photo Disk", "5E5E-0001", 4'000'000'000'000, 1'000, false, false)},
        {"no read-only flag, folder not writable", with([](VolumeFacts& v) { v.isReadOnly.reset(); }), true,
         online("Photo Disk", "5E5E-0001", 4'000'000'000'000, 1'000, false, false)},
        {"the machine's own disk, nameless", with([](VolumeFacts& v) {
             v.name.reset();
             v.uuid.reset();
             v.isInternal = true;
         }),
         false, online(std::nullopt, std::nullopt, 4'000'000'000'000, 1'000, true, true)},
        {"no values at all", std::nullopt, false,
         online(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt)},
        {"no values at all, folder not writable", std::nullopt, true,
         online(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The facts are filed under the mount point, while the drive lies two folders below it, so
        // the hub has to find the volume a folder is on. One hub serves all the cases, so it must
        // ask again for each status.
        facts->set(volumes.mountPoint("A"), c.facts);
        files.denyWrites(c.denyWrites);
        EXPECT_EQ(hub.status(location), c.expected);
        files.denyWrites(false);
    }
}

TEST_F(DestinationStatusTest, AFolderThatIsGoneReplacedOrReMarkedIsOfflineAndNeverThrows) {
    fs::create_directories(drive);
    facts->set(volumes.mountPoint("A"), fullFacts());
    StorageHub hub = openHub();
    const StorageLocation location = hub.addDestination(drive, "Photo Drive");
    // Without this check a hub that always answered offline would pass the cases below.
    ASSERT_TRUE(hub.status(location).isOnline);
    const DestinationStatus offline = DestinationStatus::offline(location);
    EXPECT_EQ(offline.id(), location.root.identity.destinationID);
    EXPECT_FALSE(offline.isOnline || offline.isWritable);
    EXPECT_FALSE(offline.path || offline.volumeName || offline.volumeUUID || offline.totalBytes ||
                 offline.availableBytes || offline.isInternal);

    // A sibling of the drive, so moving things there stays on one volume and keeps the very same
    // folder or file. It is used for the folder in some cases and for the marker in others, which
    // works because each undo clears it again.
    const fs::path aside = drive.parent_path() / "Aside";
    struct Case {
        const char* label;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"drive unplugged", [&] { volumes.unmount("A"); }, [&] { volumes.mount("A", "A"); }},
        {"folder moved away", [&] { fs::rename(drive, aside); }, [&] { fs::rename(aside, drive); }},
        {"folder deleted and made again",
         [&] {
             // The new folder has the same path and an exact copy of the marker, and still counts
             // as offline: the marker alone does not prove that it is the registered folder.
             // Undoing moves the original back, and that one is recognised.
             fs::rename(drive, aside);
             fs::create_directories(drive);
             fs::copy_file(aside / ArchiveRoot::markerName, drive / ArchiveRoot::markerName);
         },
         [&] {
             fs::remove_all(drive);
             fs::rename(aside, drive);
         }},
        {"marker of another destination",
         [&] {
             fs::rename(drive / ArchiveRoot::markerName, aside);
             fs::create_directories(drive.parent_path() / "Other");
             // The other marker names the same source library and differs in the destination, so
             // the destination's identifier has to be compared as well as the library's.
             ArchiveRoot::registerFolder(drive.parent_path() / "Other",
                                         {hub.sourceLibraryID(), test::randomUUID()}, access);
             fs::copy_file(drive.parent_path() / "Other" / ArchiveRoot::markerName, drive / ArchiveRoot::markerName);
         },
         [&] {
             fs::remove(drive / ArchiveRoot::markerName);
             fs::rename(aside, drive / ArchiveRoot::markerName);
         }},
        {"marker unreadable",
         [&] {
             fs::rename(drive / ArchiveRoot::markerName, aside);
             // A folder in the marker's place exists but cannot be read as a file, so this
             // exercises a failed read and not a missing marker.
             fs::create_directory(drive / ArchiveRoot::markerName);
         },
         [&] {
             fs::remove(drive / ArchiveRoot::markerName);
             fs::rename(aside, drive / ArchiveRoot::markerName);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        DestinationStatus status;
        EXPECT_NO_THROW(status = hub.status(location));
        EXPECT_EQ(status, offline);
        c.undo();
        // Shows that the undo worked, so the next case starts from an online drive, and that an
        // offline answer is not remembered.
        EXPECT_TRUE(hub.status(location).isOnline);
    }
}

TEST_F(DestinationStatusTest, StatusesFollowTheRegistryInNameOrder) {
    StorageHub hub = openHub();
    EXPECT_TRUE(hub.statuses().empty());

    facts->set(volumes.mountPoint("A"), fullFacts());
    for (const char* name : {"b", "a"}) fs::create_directories(drive / name);
    // "Drive 10" is registered first but must be listed second. Plain byte order would put it
    // first, both for its capital D and because 1 sorts before 2; the expected order ignores case
    // and compares 2 with 10 as numbers.
    const StorageLocation second = hub.addDestination(drive / "b", "Drive 10");
    const StorageLocation first = hub.addDestination(drive / "a", "drive 2");
    // Takes one destination offline, to show that it stays in the list at its place by name.
    fs::rename(drive / "b", drive / "b-moved");

    const std::vector<DestinationStatus> list = hub.statuses();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], hub.status(first));
    EXPECT_TRUE(list[0].isOnline);
    EXPECT_EQ(list[1], DestinationStatus::offline(second));
}

TEST(DestinationStatusOnThisMachine, AFolderOnTheMachinesOwnDiskIsOnlineWithItsVolume) {
    test::TempDir dir;
    // The temporary folder may be reached through a link. Resolving it first lets the reported
    // path be compared with this one as text.
    const fs::path drive = fs::canonical(dir.path()) / "Backup";
    fs::create_directories(drive);
    const FolderBookmarks folders;
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    // No scripted facts are passed here, so the hub reads the real volume. The exact sizes are
    // unknown, and the checks below only require them to be present, above zero and consistent
    // with each other.
    StorageHub hub(dir.path() / "Library Hub", access);
    const StorageLocation location = hub.addDestination(drive, "Backup");

    const DestinationStatus status = hub.status(location);
    EXPECT_TRUE(status.isOnline);
    EXPECT_EQ(status.path, drive.string());
    EXPECT_TRUE(status.isWritable);
    ASSERT_TRUE(status.totalBytes && status.availableBytes);
    EXPECT_GT(*status.totalBytes, 0);
    EXPECT_GT(*status.availableBytes, 0);
    EXPECT_LE(*status.availableBytes, *status.totalBytes);

    fs::remove_all(drive);
    EXPECT_EQ(hub.status(location), DestinationStatus::offline(location));
}

} // namespace
} // namespace pelorin
