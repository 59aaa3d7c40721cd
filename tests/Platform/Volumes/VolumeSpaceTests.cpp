/*
 * Checks how a folder is mapped to its volume, to the disks beneath it and to its free space.
 * FakeSystem builds the sysfs and /dev part of a throwaway tree and buildMachine fills it with a
 * fixed set of disks. Tests that need mounts then write proc/self/mountinfo into that tree and
 * hand its root to the provider under test. The fake mount tables name real temporary folders,
 * which have to exist and be written in canonical form for a lookup to match. Other tests ask the
 * running system, or drive the scripted providers on plain temporary folders.
 */
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Volumes/MountInfo.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "Platform/Volumes/SystemVolumeInfo.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"
#include "Platform/Volumes/WholeDiskResolver.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

// Creates the parent folders first and truncates a file that exists, so a second call replaces a
// fake table or flag. The temporary stream closes at the end of its statement, so the text is
// there for the reader that comes next.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A small fake of the sysfs and /dev trees, laid out the way the kernel and
// udev lay them out: /sys/class/block and /sys/dev/block hold relative links
// into /sys/devices, partitions sit inside their disk's folder, and stacked
// devices list what they are built on under "slaves".
class FakeSystem {
public:
    const fs::path& root() const { return dir_.path(); }

    // Registers one device: its folder under sys/devices, a link by name, a link by "major:minor"
    // and an empty file in dev. A partition gets a "partition" file, a whole device an empty
    // "slaves" folder, and that is how the two differ in this tree.
    void block(const std::string& devicePath, const std::string& name, int major, int minor,
               bool partition = false) {
        const fs::path dir = root() / "sys/devices" / devicePath;
        fs::create_directories(dir);
        if (partition)
            writeFile(dir / "partition", "1\n");
        else
            fs::create_directories(dir / "slaves");
        // The target is relative to the folder holding the link: from sys/class/block, "../../"
        // leads to sys. The folder sys/dev/block is equally deep, so the same prefix serves the
        // link below.
        link(root() / "sys/class/block" / name, "../../devices/" + devicePath);
        link(root() / "sys/dev/block" / (std::to_string(major) + ":" + std::to_string(minor)),
             "../../devices/" + devicePath);
        writeFile(root() / "dev" / name, "");
        paths_[name] = dir;
    }
    // Says that `name` is built on `below`. The device must have been registered with block first,
    // or at() throws; `below` is not checked. The entry is an empty file, so its name is all it
    // tells.
    void slave(const std::string& name, const std::string& below) {
        writeFile(paths_.at(name) / "slaves" / below, "");
    }
    // With `devLink` false the mapper name appears in dm/name alone, so a lookup of
    // /dev/mapper/... finds no link to follow and has to search the dm names. Like slave, this
    // needs an earlier block call for `name`.
    void mapperName(const std::string& name, const std::string& mapper, bool devLink) {
        writeFile(paths_.at(name) / "dm/name", mapper + "\n");
        if (devLink) link(root() / "dev/mapper" / mapper, "../" + name);
    }
    void uuid(const std::string& uuid, const std::string& name) {
        link(root() / "dev/disk/by-uuid" / uuid, "../../" + name);
    }

private:
    // The target need not exist yet, but the link must not: create_directory_symlink throws on a
    // name already taken, so registering a device or UUID twice ends the test.
    static void link(const fs::path& at, const std::string& target) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(target, at);
    }
    test::TempDir dir_;
    // Kernel name to device folder, filled by block and read by slave and mapperName.
    std::map<std::string, fs::path> paths_;
};

// Two SATA disks and one NVMe drive with two namespaces; an LVM volume on one
// disk, one spanning two disks, and an md mirror.
void buildMachine(FakeSystem& sys) {
    const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/";
    sys.block(sata + "sda", "sda", 8, 0);
    sys.block(sata + "sda/sda1", "sda1", 8, 1, true);
    sys.block(sata + "sda/sda2", "sda2", 8, 2, true);
    const std::string sata2 = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/";
    sys.block(sata2 + "sdb", "sdb", 8, 16);
    sys.block(sata2 + "sdb/sdb1", "sdb1", 8, 17, true);
    const std::string sata3 = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/";
    sys.block(sata3 + "sdc", "sdc", 8, 32);
    sys.block(sata3 + "sdc/sdc1", "sdc1", 8, 33, true);
    // Both namespaces lie in the one folder nvme0, and the tests expect the single key
    // "mount:/dev/nvme0" for them and their partitions.
    const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/";
    sys.block(nvme + "nvme0n1", "nvme0n1", 259, 0);
    sys.block(nvme + "nvme0n1/nvme0n1p1", "nvme0n1p1", 259, 1, true);
    sys.block(nvme + "nvme0n1/nvme0n1p2", "nvme0n1p2", 259, 2, true);
    sys.block(nvme + "nvme0n2", "nvme0n2", 259, 3);
    // Built on a partition, so reaching the disk takes two steps: from dm-0 to sda2 through
    // "slaves", then from sda2 to sda.
    sys.block("virtual/block/dm-0", "dm-0", 254, 0);
    sys.slave("dm-0", "sda2");
    sys.mapperName("dm-0", "vg-root", true);
    sys.block("virtual/block/dm-1", "dm-1", 254, 1);
    sys.slave("dm-1", "sda1");
    sys.slave("dm-1", "sdb1");
    // No link in dev/mapper for this one: its source can be resolved through dm/name alone.
    sys.mapperName("dm-1", "vg-span", false);
    sys.block("virtual/block/md0", "md0", 9, 0);
    sys.slave("md0", "sdc1");
    sys.slave("md0", "sdb1");
    // A stack two levels deep: dm-2 leads to md0, md0 to sdb1 and sdc1, and those to sdb and sdc.
    sys.block("virtual/block/dm-2", "dm-2", 254, 2);
    sys.slave("dm-2", "md0");
    sys.mapperName("dm-2", "vg-mirror", true);
    sys.uuid("1111-AAAA", "sda1");
}

} // namespace

TEST(DeviceKey, DerivesKeysFromMountSources) {
    // This overload sees the source text alone. Slices are cut off, so disk3s1s1 gives disk3. A
    // share is reduced to its lowercased server, and the user ends at the first "@", so
    // "//a@b@Host/x" gives "net:b@host". Here /dev/sda stays as it is, whereas the overload taking
    // a mount looks it up in sysfs.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/dev/disk4s2", "disk4"},
        {"/dev/disk3s1s1", "disk3"},
        {"/dev/disk12", "disk12"},
        {"/dev/diskimage", "diskimage"},
        {"//guest@Server/Share", "net:server"},
        {"//server", "net:server"},
        {"//a@b@Host/x", "net:b@host"},
        {"map auto_home", "mount:map auto_home"},
        {"/dev/sda", "mount:/dev/sda"},
        {"", std::nullopt},
    };
    for (const auto& [source, key] : cases) EXPECT_EQ(SystemVolumeSpaceProvider::deviceKey(source), key) << source;
}

TEST(DeviceKey, ResolvesLinuxMountSourcesToWholeDisks) {
    FakeSystem sys;
    buildMachine(sys);
    const SystemVolumeSpaceProvider provider(sys.root());

    // Source and device number do not always both help. The btrfs row has 0:45, which is absent
    // from sys/dev/block, so the name must decide. /dev/root has no file in dev, so 254:0 must
    // lead to dm-0. The vg-span row has neither a link nor a usable number, which leaves the dm
    // name.
    struct Case {
        const char* source;
        const char* fsType;
        uint32_t major, minor;
        std::optional<std::string> key;
    };
    // In the invalid UTF-8 row, \xff can start no character and \xc3 lacks its second byte because
    // "(" follows. Each becomes one U+FFFD and the "(" survives. The \xc3\xa9 pair in the last row
    // is valid and stays.
    const Case cases[] = {
        // Two partitions of one disk, and the disk itself, are one device.
        {"/dev/sda1", "ext4", 8, 1, "mount:/dev/sda"},
        {"/dev/sda2", "ext4", 8, 2, "mount:/dev/sda"},
        {"/dev/sda", "btrfs", 0, 45, "mount:/dev/sda"},
        // LVM on one disk: through the /dev/mapper link, the dm name, and the
        // device number when the source names nothing in /dev.
        {"/dev/mapper/vg-root", "ext4", 254, 0, "mount:/dev/sda"},
        {"/dev/dm-0", "ext4", 254, 0, "mount:/dev/sda"},
        {"/dev/root", "ext4", 254, 0, "mount:/dev/sda"},
        // Stacks over several disks name all of them, sorted.
        {"/dev/mapper/vg-span", "xfs", 0, 0, "mount:/dev/sda+sdb"},
        {"/dev/md0", "ext4", 9, 0, "mount:/dev/sdb+sdc"},
        {"/dev/mapper/vg-mirror", "ext4", 254, 2, "mount:/dev/sdb+sdc"},
        // An NVMe namespace, its partitions and a second namespace: one drive.
        {"/dev/nvme0n1", "ext4", 259, 0, "mount:/dev/nvme0"},
        {"/dev/nvme0n1p1", "vfat", 259, 1, "mount:/dev/nvme0"},
        {"/dev/nvme0n1p2", "ext4", 259, 2, "mount:/dev/nvme0"},
        {"/dev/nvme0n2", "ext4", 259, 3, "mount:/dev/nvme0"},
        // A block device sysfs does not know is no separate device.
        {"/dev/sdz9", "ext4", 0, 0, std::nullopt},
        // Network shares key on the server.
        {"//user@Host/share", "cifs", 0, 60, "net:host"},
        {"host:/export", "nfs4", 0, 61, "net:host"},
        {"NAS.local:/volume1/photos", "nfs", 0, 62, "net:nas.local"},
        {"[fe80::1]:/export", "nfs", 0, 63, "net:[fe80::1]"},
        {"tmpfs", "tmpfs", 0, 64, "mount:tmpfs"},
        // Keys are valid UTF-8 from the source's first 1024 bytes.
        {"odd\xff\xc3(", "fuse", 0, 65, "mount:odd\xEF\xBF\xBD\xEF\xBF\xBD("},
        {"//Caf\xc3\xa9/x", "cifs", 0, 66, "net:caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        MountEntry mount;
        mount.source = c.source;
        mount.fsType = c.fsType;
        mount.major = c.major;
        mount.minor = c.minor;
        mount.mountPoint = "/mnt";
        EXPECT_EQ(provider.deviceKey(mount), c.key) << c.source;
    }
    MountEntry longSource;
    // The cut applies to the source, not to the finished key: 2000 bytes become 1024, and with the
    // six of "mount:" the key has 1030.
    longSource.source = std::string(2000, 'x');
    EXPECT_EQ(provider.deviceKey(longSource), "mount:" + std::string(1024, 'x'));
}

TEST(MountInfo, ParsesLinesAndFindsTheMountHoldingAPath) {
    // The optional tags, such as shared:3 and master:1, vary in number and end at the lone dash,
    // so type and source have to be found from there. \040 is the table's escape for a space. Of
    // the six lines the malformed one is dropped, so entries[4] is the last line, which also lacks
    // a newline.
    const std::string text =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 27 0:50 / /media/My\\040Disk rw shared:3 master:1 - exfat /dev/sdb1 rw\n"
        "41 27 0:51 /sub /srv rw - nfs4 old:/a rw\n"
        "bad line\n"
        "42 27 0:52 / /srv rw - cifs //u@new/b rw\n"
        "43 27 0:53 / /srvx rw - tmpfs tmpfs rw";
    const auto entries = MountInfo::parse(text);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].mountPoint, "/media/My Disk");
    EXPECT_EQ(entries[1].fsType, "exfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].root, "/sub");
    EXPECT_EQ(entries[4].major, 0u);
    EXPECT_EQ(entries[4].minor, 53u);

    const auto sourceAt = [&](const std::string& path) {
        const auto m = MountInfo::mountHolding(entries, path);
        return m ? m->source : std::string("<none>");
    };
    EXPECT_EQ(sourceAt("/media/My Disk/Photos"), "/dev/sdb1");
    EXPECT_EQ(sourceAt("/media/My Disk"), "/dev/sdb1");
    // A mount point matches whole path components: "My Diskette" begins with "My Disk" but is not
    // inside it, so the root mount answers. The same rule keeps /srvx apart from /srv.
    EXPECT_EQ(sourceAt("/media/My Diskette"), "/dev/vda");
    EXPECT_EQ(sourceAt("/srv/x"), "//u@new/b"); // the later mount hides the earlier
    EXPECT_EQ(sourceAt("/srvx/y"), "tmpfs");
    EXPECT_EQ(sourceAt("/"), "/dev/vda");
    EXPECT_FALSE(MountInfo::mountHolding({}, "/x").has_value());
}

namespace {
// A missing table counts as not holding the point. The text is compared exactly, so `point` has to
// be spelt as the table spells it, with links resolved and no trailing slash.
bool holdsMountPoint(const std::shared_ptr<const std::vector<MountEntry>>& table, const std::string& point) {
    if (!table) return false;
    for (const MountEntry& entry : *table)
        if (entry.mountPoint == point) return true;
    return false;
}
} // namespace

TEST(MountInfo, TheKernelsTableIsKeptUntilAMountOrUnmountAndAFakeOneIsReadEachTime) {
    // A fake table says nothing of its changes: each call reads it again.
    test::TempDir fake;
    writeFile(fake.path() / "proc/self/mountinfo", "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n");
    EXPECT_TRUE(holdsMountPoint(MountInfo::current(fake.path()), "/"));
    writeFile(fake.path() / "proc/self/mountinfo", "1 0 8:2 / /other rw - ext4 /dev/sda2 rw\n");
    EXPECT_TRUE(holdsMountPoint(MountInfo::current(fake.path()), "/other"));
    EXPECT_EQ(MountInfo::current(fake.path() / "nothing-here"), nullptr);

    const auto first = MountInfo::current("/");
    ASSERT_NE(first, nullptr);
    // Compares the contents of the kept table with those of a fresh read, not the pointers.
    EXPECT_EQ(*first, *MountInfo::read("/"));

    // A mount and an unmount, in a mount namespace of a child's own, are
    // seen at the next call.
    test::TempDir point;
    // The kernel lists mount points with links resolved, so an unresolved temporary path might not
    // be found in the table.
    const std::string where = fs::canonical(point.path()).string();
    // The child reports through its exit code, since a gtest failure recorded there would not
    // reach the parent: 0 when all held, 1 when a check failed, 77 when the system refused the
    // namespace or the mount. Leaving by _exit skips destructors and exit handlers, so the child
    // does not clean up folders the parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making all mounts private matters as much as the new namespace: under shared propagation
        // the tmpfs mounted below would also appear in the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        const auto before = MountInfo::current("/");
        // Comparing the pointers, not the contents, shows that the second call handed out the same
        // table instead of parsing a new one.
        const bool kept = before && MountInfo::current("/") == before;
        if (::mount("none", where.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
        // `before` must still lack the mount: a table already handed out is a snapshot, and the
        // change appears in the one fetched afterwards.
        const bool mounted = !holdsMountPoint(before, where) && holdsMountPoint(MountInfo::current("/"), where);
        const auto during = MountInfo::current("/");
        const bool keptAgain = MountInfo::current("/") == during;
        ::umount(where.c_str());
        const bool unmounted = !holdsMountPoint(MountInfo::current("/"), where);
        ::_exit(kept && mounted && keptAgain && unmounted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One fake table covers a local partition, an escaped path, two mounts on one point, a device
// unknown to sysfs and a mount without a usable source.
TEST(SystemVolumeSpaceProvider, AnswersThroughAFakeMountTableAndSysfs) {
    FakeSystem sys;
    buildMachine(sys);
    test::TempDir work;
    const fs::path w = fs::canonical(work.path());
    // The folders have to exist on the real file system; for "missing", which does not, the
    // provider is expected to answer nothing.
    for (const char* sub : {"a/b", "c d", "net", "gone", "blank"}) fs::create_directories(w / sub);
    // Both "net" rows share a mount point, and the later cifs row hides the nfs4 one, hence
    // "net:nas" below. Device 8:99 is not part of buildMachine. The source of "blank" begins with
    // an escaped zero byte and is expected to count as no source.
    writeFile(sys.root() / "proc/self/mountinfo",
              "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
              "2 1 8:1 / " + (w / "a").string() + " rw - ext4 /dev/sda1 rw\n"
              "3 1 259:1 / " + w.string() + "/c\\040d rw shared:1 - vfat /dev/nvme0n1p1 rw\n"
              "4 1 0:50 / " + (w / "net").string() + " rw - nfs4 old:/photos rw\n"
              "5 1 0:51 / " + (w / "net").string() + " rw - cifs //me@NAS/photos rw\n"
              "6 1 8:99 / " + (w / "gone").string() + " rw - ext4 /dev/sdz9 rw\n"
              "7 1 0:70 / " + (w / "blank").string() + " rw - fuse \\000x rw\n");
    const SystemVolumeSpaceProvider provider(sys.root());

    // "a" is mounted from sda1 and the folder above it belongs to the root mount on sda2. These
    // are two volumes but one disk, so both questions get the same key.
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "a/b"), "mount:/dev/sda");
    EXPECT_EQ(provider.physicalDeviceIdentifier(w), "mount:/dev/sda");
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "c d"), "mount:/dev/nvme0");
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "net"), "net:nas");
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "gone"), std::nullopt);
    EXPECT_EQ(SystemVolumeSpaceProvider::device(w / "a/b/.", sys.root()), "mount:/dev/sda");

    // The UUID from udev's links; without one the share, or for a local file
    // system the mount's device number.
    EXPECT_EQ(provider.volumeIdentifier(w / "a/b"), "1111-AAAA");
    EXPECT_EQ(provider.volumeIdentifier(w / "c d"), "dev:259:1");
    EXPECT_EQ(provider.volumeIdentifier(w / "net"), "//nas/photos");
    EXPECT_EQ(provider.volumeIdentifier(w / "missing"), std::nullopt);
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "missing"), std::nullopt);

    // Without a mount source the volume identifier stands in.
    EXPECT_EQ(provider.physicalDeviceIdentifier(w / "blank"), "dev:0:70");
    struct StubVolumes final : VolumeSpaceProvider {
        std::optional<int64_t> availableBytes(const fs::path&) const override { return 1; }
        std::optional<std::string> volumeIdentifier(const fs::path&) const override { return "stub-volume"; }
    } stub;
    EXPECT_EQ(SystemVolumeSpaceProvider::physicalDevice(w / "blank", sys.root(), stub), "stub-volume");
    // The stub's answer is used when the mount gives no key. Here the mount source resolves, so
    // "stub-volume" must not appear.
    EXPECT_EQ(SystemVolumeSpaceProvider::physicalDevice(w / "a", sys.root(), stub), "mount:/dev/sda");
    // The default of every provider reads the running system.
    EXPECT_EQ(stub.physicalDeviceIdentifier(w), SystemVolumeSpaceProvider().physicalDeviceIdentifier(w));

    // No mount table at all: nothing is known.
    const SystemVolumeSpaceProvider blind(work.path() / "nothing-here");
    EXPECT_EQ(blind.volumeIdentifier(w), std::nullopt);
    EXPECT_EQ(blind.physicalDeviceIdentifier(w), std::nullopt);
}

// A share is remounted with a device number the kernel hands out afresh, and
// perhaps spelt a little differently: its identity must not move, or a NAS
// destination would look like another folder after every reboot.
TEST(SystemVolumeSpaceProvider, NetworkVolumesKeepTheirIdentityAcrossRemounts) {
    FakeSystem sys;
    buildMachine(sys);
    test::TempDir work;
    const fs::path w = fs::canonical(work.path());
    fs::create_directories(w / "first/Backups");
    fs::create_directories(w / "second/Backups");
    // Writes the whole table anew with the root and one other mount, so each call also takes away
    // the mount of the call before.
    const auto mountTable = [&](const fs::path& at, const std::string& device, const std::string& fsType,
                                const std::string& source) {
        writeFile(sys.root() / "proc/self/mountinfo", "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                                      "2 1 " + device + " / " + at.string() + " rw - " + fsType +
                                                          " " + source + " rw\n");
    };
    struct Case {
        const char* fsType;
        const char* source;
        const char* remountedSource;
        std::optional<std::string> identity;  ///< nothing: the device number, which changes
    };
    // The expected identities show the normal form: host in lower case, user dropped, trailing
    // slash removed except where it is the whole path, as in "nas:/". NFS and sshfs sources take
    // the "//host/path" shape of a cifs share. "gdrive:Photos" has no slash after its colon and
    // stays as written.
    const Case cases[] = {
        {"nfs4", "NAS.local:/volume1/photos", "nas.local:/volume1/photos/", "//nas.local/volume1/photos"},
        {"nfs", "nas:/export", "nas:/export", "//nas/export"},
        {"nfs", "[fe80::1]:/export", "[fe80::1]:/export", "//[fe80::1]/export"},
        {"nfs4", "nas:/", "nas:/", "//nas/"},
        {"cifs", "//NAS/Photos", "//nas/photos", "//nas/photos"},
        {"smb3", "//nas/share/sub/", "//nas/share/sub", "//nas/share/sub"},
        {"fuse.sshfs", "me@Host:/home/me/pics", "me@host:/home/me/pics", "//host/home/me/pics"},
        {"fuse.rclone", "gdrive:Photos", "gdrive:Photos", "gdrive:Photos"},
        // Local file systems without a UUID have nothing else that lasts.
        {"tmpfs", "tmpfs", "tmpfs", std::nullopt},
        {"overlay", "overlay", "overlay", std::nullopt},
        {"fuse", "\\000x", "\\000x", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both objects are made before the table is written and are used again after it changes,
        // so neither may hold on to what it read first.
        const SystemVolumeSpaceProvider provider(sys.root());
        const FolderBookmarks bookmarks(sys.root());
        mountTable(w / "first", "0:50", c.fsType, c.source);
        const auto before = provider.volumeIdentifier(w / "first/Backups");
        const auto bookmark = bookmarks.create(w / "first/Backups");
        // Turns a failed resolve into an empty result, so that the comparison reports the row and
        // the loop goes on. Other exceptions still end the test.
        const auto resolved = [&](const std::vector<uint8_t>& b) -> std::optional<fs::path> {
            try {
                return bookmarks.resolve(b);
            } catch (const std::system_error&) {
                return std::nullopt;
            }
        };
        mountTable(w / "second", "0:91", c.fsType, c.remountedSource);
        // Done after the bookmark was made: the path it was created from no longer exists, so
        // resolving it has to find the folder at its new mount point, w/second/Backups.
        fs::rename(w / "first", w / "moved");  // the old mount point is gone
        const auto after = provider.volumeIdentifier(w / "second/Backups");
        if (c.identity) {
            EXPECT_EQ(before, c.identity) << c.source;
            EXPECT_EQ(after, c.identity) << c.remountedSource;
            EXPECT_EQ(resolved(bookmark), w / "second/Backups") << c.source;
        } else {
            // Without a lasting identity the answer follows the device number, from 0:50 to 0:91.
            EXPECT_EQ(before, "dev:0:50") << c.source;
            EXPECT_EQ(after, "dev:0:91") << c.remountedSource;
        }
        // Restores the layout, as the next row mounts and bookmarks "first" again.
        fs::rename(w / "moved", w / "first");
    }
    // Two shares of one server, and one share of two servers, stay apart.
    mountTable(w / "first", "0:50", "cifs", "//nas/photos");
    const auto photos = SystemVolumeSpaceProvider(sys.root()).volumeIdentifier(w / "first");
    mountTable(w / "first", "0:50", "cifs", "//nas/music");
    // The device number is 0:50 in all three tables, so the difference must come from the share's
    // name.
    EXPECT_NE(SystemVolumeSpaceProvider(sys.root()).volumeIdentifier(w / "first"), photos);
    mountTable(w / "first", "0:50", "cifs", "//nas2/photos");
    EXPECT_NE(SystemVolumeSpaceProvider(sys.root()).volumeIdentifier(w / "first"), photos);
}

TEST(SystemVolumeSpaceProvider, AnswersForARealFolder) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    // Reads the running system, whose values are not known in advance. The checks therefore ask
    // for answers that are present and agree between a folder and its subfolder.
    const SystemVolumeSpaceProvider provider;

    const auto free = provider.availableBytes(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0);
    const auto volume = provider.volumeIdentifier(dir.path());
    ASSERT_TRUE(volume.has_value());
    EXPECT_FALSE(volume->empty());
    EXPECT_EQ(provider.volumeIdentifier(dir.path() / "sub"), volume);
    const auto device = provider.physicalDeviceIdentifier(dir.path());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(provider.physicalDeviceIdentifier(dir.path() / "sub"), device);
    // The static function and the member have to agree, as callers may compare keys from either.
    EXPECT_EQ(SystemVolumeSpaceProvider::device(dir.path()), device);

    EXPECT_EQ(provider.availableBytes(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(provider.volumeIdentifier(dir.path() / "missing"), std::nullopt);
}

TEST(ScriptedVolumeSpace, MostSpecificVolumeAnswersAndOthersGoToTheFallback) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    auto fallback = std::make_shared<ScriptedVolumeSpace>();
    // A volume at "/" holds any absolute path, so whatever `space` does not cover is answered with
    // 7 and "root".
    fallback->set("/", ScriptedVolumeSpace::Volume::free(7), "root");
    ScriptedVolumeSpace space(fallback);

    space.set(base / "x", ScriptedVolumeSpace::Volume::free(100));
    EXPECT_EQ(space.availableBytes(base / "x/y"), 100);
    // No identifier was passed to set, so the folder's own path serves as one, for the volume and
    // for the physical device. That is why `base` is made canonical first.
    EXPECT_EQ(space.volumeIdentifier(base / "x/y"), (base / "x").string());
    EXPECT_EQ(space.physicalDeviceIdentifier(base / "x/"), (base / "x").string());
    // "xy" begins with "x" but is a sibling, so it goes to the fallback.
    EXPECT_EQ(space.availableBytes(base / "xy"), 7);
    EXPECT_EQ(space.volumeIdentifier(base / "xy"), "root");
    EXPECT_EQ(space.physicalDeviceIdentifier(base / "xy"), "root");

    // A nested volume wins inside it; setting a folder again replaces it.
    space.set(base / "x/inner", ScriptedVolumeSpace::Volume::free(5), "inner");
    // The trailing slash names the same folder as before, so 200 replaces 100 instead of adding a
    // second volume. "inner" still wins inside its folder although it was set earlier: depth
    // decides, not order.
    space.set(base / "x/", ScriptedVolumeSpace::Volume::free(200), "outer");
    EXPECT_EQ(space.availableBytes(base / "x/inner/deep"), 5);
    EXPECT_EQ(space.availableBytes(base / "x/y"), 200);
    EXPECT_EQ(space.volumeIdentifier(base / "x"), "outer");

    // Symbolic links and ".." are resolved before the lookup.
    fs::create_directories(base / "x/inner");
    fs::create_directory_symlink(base / "x/inner", base / "link");
    // "link/z" becomes x/inner/z and gets 5, although z itself does not exist. In the next line
    // ".." leads out of the inner volume, so the outer one answers with 200.
    EXPECT_EQ(space.availableBytes(base / "link/z"), 5);
    EXPECT_EQ(space.availableBytes(base / "x/inner/../y"), 200);

    ScriptedVolumeSpace alone;
    EXPECT_EQ(alone.availableBytes(base), std::nullopt);
    EXPECT_EQ(alone.volumeIdentifier(base), std::nullopt);
    EXPECT_EQ(alone.physicalDeviceIdentifier(base), std::nullopt);
}

TEST(ScriptedVolumeSpace, CapacityVolumesSubtractTheRegularFilesStoredBelow) {
    test::TempDir dir;
    const fs::path v = dir.path() / "vol";
    writeFile(v / "a.jpg", std::string(200, 'a'));
    writeFile(v / "sub/.hidden", std::string(100, 'b'));
    writeFile(dir.path() / "outside", std::string(5000, 'c'));
    fs::create_symlink(dir.path() / "outside", v / "link");

    ScriptedVolumeSpace space;
    space.set(v, ScriptedVolumeSpace::Volume::capacity(1000));
    // 200 + 100 bytes: the hidden file in the subfolder counts, while the link adds nothing of the
    // 5000 bytes it points to.
    EXPECT_EQ(ScriptedVolumeSpace::storedBytes(v), 300);
    // Asking from "sub" still subtracts what the whole volume stores: 1000 - 300 = 700.
    EXPECT_EQ(space.availableBytes(v / "sub"), 700);
    writeFile(v / "more", std::string(900, 'd'));
    // 1000 - (300 + 900) = -200: an overfull volume reports a negative amount and is not clamped
    // to zero.
    EXPECT_EQ(space.availableBytes(v), -200);
    EXPECT_EQ(ScriptedVolumeSpace::storedBytes(dir.path() / "missing"), 0);
}

namespace {

/// The sysfs folder of a disk that `buildMachine` lays out.
fs::path diskFolder(const FakeSystem& sys, const std::string& name) {
    // Follows the class link to the folder under sys/devices. canonical throws for a disk not
    // registered with block, so register it before writing its flag.
    return fs::canonical(sys.root() / "sys/class/block" / name);
}

} // namespace

TEST(SystemVolumeInfo, ReadsLabelUUIDAndFixedDisksThroughAFakeSysfs) {
    FakeSystem sys;
    buildMachine(sys);
    // A USB stick (removable), a USB enclosure that calls its disk fixed, and
    // the machine's own disks.
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
    sys.block(usb + "sdd", "sdd", 8, 48);
    sys.block(usb + "sdd/sdd1", "sdd1", 8, 49, true);
    // The flag says fixed, yet "box" below is expected not to be internal: the USB part of the
    // device path has to count as well as the flag.
    writeFile(diskFolder(sys, "sdd") / "removable", "0\n");
    // nvme0n2 is left out, so that a disk without a flag can be tested at the end.
    for (const char* disk : {"sda", "sdb", "sdc", "nvme0n1"}) writeFile(diskFolder(sys, disk) / "removable", "0\n");
    const std::string stick = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0/block/";
    sys.block(stick + "sde", "sde", 8, 64);
    writeFile(diskFolder(sys, "sde") / "removable", "1\n");
    fs::create_directories(sys.root() / "dev/disk/by-label");
    // \x20 is udev's way to write a space in a link name, so the label must read "My Photos". The
    // link call does not create its parent folder, hence the line before.
    fs::create_directory_symlink("../../sde", sys.root() / "dev/disk/by-label/My\\x20Photos");
    sys.uuid("5E5E-0001", "sde");

    test::TempDir work;
    const fs::path w = fs::canonical(work.path());
    for (const char* sub : {"root", "stick/Backups", "box", "span", "tmp", "gone"}) fs::create_directories(w / sub);
    writeFile(sys.root() / "proc/self/mountinfo",
              "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
              "2 1 8:1 / " + (w / "root").string() + " rw - ext4 /dev/sda1 rw\n"
              "3 1 8:64 / " + (w / "stick").string() + " rw - exfat /dev/sde rw\n"
              "4 1 8:49 / " + (w / "box").string() + " rw - ext4 /dev/sdd1 rw\n"
              "5 1 254:1 / " + (w / "span").string() + " rw - ext4 /dev/mapper/vg-span rw\n"
              "6 1 0:44 / " + (w / "tmp").string() + " rw - tmpfs tmpfs rw\n"
              "7 1 8:99 / " + (w / "gone").string() + " rw - ext4 /dev/sdz9 rw\n");
    const SystemVolumeInfo volumes(sys.root());

    // isInternal has three states: true, false, and nothing when no disk can be found beneath the
    // mount, as for tmpfs or a device unknown to sysfs.
    struct Case {
        const char* folder;
        std::optional<std::string> name;
        std::optional<std::string> uuid;
        std::optional<bool> isInternal;
    };
    const Case cases[] = {
        {"root", std::nullopt, "1111-AAAA", true},
        {"stick/Backups", "My Photos", "5E5E-0001", false},
        {"box", std::nullopt, std::nullopt, false},
        {"span", std::nullopt, std::nullopt, true},  // two fixed disks beneath
        {"tmp", std::nullopt, std::nullopt, std::nullopt},
        {"gone", std::nullopt, std::nullopt, std::nullopt},  // a device sysfs does not know
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto facts = volumes.facts(w / c.folder);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->name, c.name);
        EXPECT_EQ(facts->uuid, c.uuid);
        EXPECT_EQ(facts->isInternal, c.isInternal);
        ASSERT_TRUE(facts->totalBytes && facts->availableBytes);  // statvfs of the real folder
        EXPECT_EQ(facts->availableForImportantUsage, facts->availableBytes);
    }
    // One fixed and one removable disk beneath a mirror: the volume can leave.
    writeFile(diskFolder(sys, "sdc") / "removable", "1\n");
    // dm-2 rests on sdb, still flagged 0, and sdc, now 1. One removable disk is enough to make the
    // stack removable.
    EXPECT_EQ(WholeDiskResolver(sys.root()).isRemovable("dm-2"), true);
    // The flag was written to the disk's folder, so for a partition it has to be looked up on
    // nvme0n1.
    EXPECT_EQ(WholeDiskResolver(sys.root()).isRemovable("nvme0n1p2"), false);
    EXPECT_EQ(WholeDiskResolver(sys.root()).isRemovable("nvme0n2"), std::nullopt);  // no flag written
    EXPECT_EQ(volumes.facts(w / "missing"), std::nullopt);
    // \x20 and \x2f become a space and a slash, while \xZZ is not hexadecimal and stays as
    // written.
    EXPECT_EQ(SystemVolumeInfo::unescapedLinkName("A\\x20B\\x2fC\\xZZ"), "A B/C\\xZZ");
}

TEST(SystemVolumeInfo, AnswersForAFolderOnThisMachinesOwnDisk) {
    test::TempDir dir;
    const auto facts = SystemVolumeInfo().facts(dir.path());
    ASSERT_TRUE(facts.has_value());
    ASSERT_TRUE(facts->totalBytes && facts->availableBytes && facts->isReadOnly);
    EXPECT_GT(*facts->totalBytes, 0);
    EXPECT_GE(*facts->availableBytes, 0);
    EXPECT_LE(*facts->availableBytes, *facts->totalBytes);
    // The temporary folder was just created here, so its file system must be writable.
    EXPECT_FALSE(*facts->isReadOnly);
    // What udev, a probe and sysfs add depends on the machine; present, it
    // must look like a name.
    if (facts->uuid) {
        EXPECT_FALSE(facts->uuid->empty());
    }
    if (facts->name) {
        EXPECT_FALSE(facts->name->empty());
    }
    EXPECT_EQ(SystemVolumeInfo().facts(dir.path() / "missing"), std::nullopt);
}

TEST(ScriptedVolumeInfo, TheMostSpecificDeclaredFolderAnswers) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    ScriptedVolumeInfo volumes;
    VolumeFacts outer;
    outer.name = "Outer";
    VolumeFacts inner;
    inner.name = "Inner";
    volumes.set(base / "a", outer);
    volumes.set(base / "a/b", inner);
    volumes.set(base / "failing", std::nullopt);
    EXPECT_EQ(volumes.facts(base / "a/b/c"), inner);
    // "a/bc" is not inside "a/b", so the outer folder answers.
    EXPECT_EQ(volumes.facts(base / "a/bc"), outer);
    EXPECT_EQ(volumes.facts(base / "a"), outer);
    // Declaring a folder with nothing makes it and what lies below it answer nothing, as if the
    // volume could not be read.
    EXPECT_EQ(volumes.facts(base / "failing/x"), std::nullopt);
    EXPECT_EQ(volumes.facts(base / "elsewhere"), std::nullopt);
    volumes.set(base / "a/b", std::nullopt);
    // The declared nothing replaces `inner` and also hides `outer`: the lookup stops at the
    // deepest declared folder and does not go on to "a".
    EXPECT_EQ(volumes.facts(base / "a/b"), std::nullopt);
}
