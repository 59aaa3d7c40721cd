/*
 * Follows a mount source down through sysfs to the disks beneath it. normalisedSource runs the
 * full path: blockDeviceName finds the kernel name, wholeDisks descends from it, and the sorted
 * names are joined into one text, so mounts on the same disks compare equal. isRemovable makes a
 * similar descent but gathers folders, because it reads an attribute of each disk. Both descents
 * end quietly at a name sysfs does not know, so an unknown device shows up as an empty result.
 */
#include "Platform/Volumes/WholeDiskResolver.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

// Stacks of device-mapper and md devices are shallow; the limit only guards
// against a looping (fake or broken) sysfs tree.
constexpr int maxDepth = 16;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    return text;
}

// The names in a folder; an unreadable folder, or the rest of one that fails
// part-way, gives nothing more (sysfs queries never throw).
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    return entries;
}

// An empty file gives an empty string; only one that cannot be opened gives nothing.
std::optional<std::string> readLine(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return trimmed(line);
}

// "nvme<digits>n<digits>"
bool isNVMeNamespace(const std::string& name) {
    const auto digits = [&](size_t from) {
        size_t end = from;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        return end;
    };
    if (name.rfind("nvme", 0) != 0) return false;
    const size_t controllerEnd = digits(4);
    if (controllerEnd == 4 || controllerEnd >= name.size() || name[controllerEnd] != 'n') return false;
    const size_t namespaceEnd = digits(controllerEnd + 1);
    // In "nvme0n1" the digit runs end at 5 and 7, the full length; "nvme0n1p1" also stops at 7 but
    // has 9 characters, so a partition is refused.
    return namespaceEnd > controllerEnd + 1 && namespaceEnd == name.size();
}

// Names are appended to the sysfs block folder, where an empty one or ".." would name an existing
// folder that is no device.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

WholeDiskResolver::WholeDiskResolver(fs::path systemRoot) : root_(std::move(systemRoot)) {}

fs::path WholeDiskResolver::sysBlock(const std::string& name) const { return root_ / "sys/class/block" / name; }

std::optional<std::string> WholeDiskResolver::blockDeviceName(const std::string& source, uint32_t major,
                                                              uint32_t minor) const {
    std::error_code ec;
    const auto known = [&](const std::string& name) {
        std::error_code e;
        return validName(name) && fs::exists(sysBlock(name), e);
    };

    if (source.rfind("/dev/", 0) == 0) {
        // The /dev entry, following udev's links (/dev/mapper/vg-root -> ../dm-0).
        const fs::path devRoot = fs::weakly_canonical(root_ / "dev", ec);
        if (!ec) {
            // The leading slash is dropped because appending an absolute path would replace the
            // root.
            const fs::path resolved = fs::canonical(root_ / source.substr(1), ec);
            if (!ec && resolved.parent_path() == devRoot) {
                const std::string name = resolved.filename().string();
                if (known(name)) return name;
            }
        }
        // A device-mapper name without its /dev link.
        if (source.rfind("/dev/mapper/", 0) == 0) {
            const std::string wanted = source.substr(12);
            for (const auto& entry : entriesOf(root_ / "sys/class/block")) {
                const auto dmName = readLine(entry / "dm/name");
                if (dmName && *dmName == wanted) return entry.filename().string();
            }
        }
        // The bare file name still serves when /dev has no such entry: "/dev/sda2" is looked up as
        // "sda2".
        const std::string base = fs::path(source).filename().string();
        if (known(base)) return base;
    }
    // The mount's device number is the last resort, for instance 8:2 linking to the folder of
    // sda2. Major 0 marks mounts without a block device of their own, such as tmpfs.
    if (major != 0) {
        const fs::path link = root_ / "sys/dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
        const fs::path resolved = fs::canonical(link, ec);
        if (!ec) {
            const std::string name = resolved.filename().string();
            if (known(name)) return name;
        }
    }
    return std::nullopt;
}

void WholeDiskResolver::collectWholeDisks(const std::string& name, std::vector<std::string>& out, int depth) const {
    if (depth > maxDepth || !validName(name)) return;
    std::error_code ec;
    // The class entry is a link; only the resolved path has a partition's disk as its parent
    // folder.
    const fs::path dir = fs::canonical(sysBlock(name), ec);
    if (ec) return;

    // Device-mapper (LVM, dm-crypt) and md devices list what they are built on.
    std::vector<std::string> slaves;
    for (const auto& entry : entriesOf(dir / "slaves")) slaves.push_back(entry.filename().string());
    if (!slaves.empty()) {
        // A slave may be a partition or another stack, so each takes the whole descent: dm-0 on
        // md0 on sda1 and sdb1 ends as sda and sdb.
        for (const auto& slave : slaves) collectWholeDisks(slave, out, depth + 1);
        return;
    }
    // A partition lives in its disk's folder.
    if (fs::exists(dir / "partition", ec)) {
        // The parent is descended into, not recorded, since it may be stacked itself: md0p1 leads
        // to md0 and on to its disks.
        collectWholeDisks(dir.parent_path().filename().string(), out, depth + 1);
        return;
    }
    // The namespaces of one NVMe drive share its flash: count the drive
    // (controller "nvme0", or the subsystem "nvme-subsys0" under multipath).
    if (isNVMeNamespace(name)) {
        const std::string drive = dir.parent_path().filename().string();
        if (drive.rfind("nvme", 0) == 0) {
            out.push_back(drive);
            return;
        }
    }
    // A namespace whose parent folder is not named "nvme…" also lands here and counts as its own
    // disk.
    out.push_back(name);
}

std::vector<std::string> WholeDiskResolver::wholeDisks(const std::string& name) const {
    std::vector<std::string> disks;
    collectWholeDisks(name, disks, 0);
    // Sorting brings repeats together for unique, and makes the result independent of the order in
    // which folders are listed. A volume on sda2 and sda3 yields sda twice, then once.
    std::sort(disks.begin(), disks.end());
    disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
    return disks;
}

// Repeats are kept, as one removable disk settles the caller's answer, and an NVMe namespace keeps
// its own folder.
void WholeDiskResolver::collectDiskFolders(const std::string& name, std::vector<fs::path>& out, int depth) const {
    if (depth > maxDepth || !validName(name)) return;
    std::error_code ec;
    const fs::path dir = fs::canonical(sysBlock(name), ec);
    if (ec) return;
    bool stacked = false;
    for (const auto& entry : entriesOf(dir / "slaves")) {
        stacked = true;
        collectDiskFolders(entry.filename().string(), out, depth + 1);
    }
    if (stacked) return;
    out.push_back(fs::exists(dir / "partition", ec) ? dir.parent_path() : dir);
}

std::optional<bool> WholeDiskResolver::isRemovable(const std::string& name) const {
    std::vector<fs::path> disks;
    collectDiskFolders(name, disks, 0);
    std::optional<bool> removable;
    for (const fs::path& disk : disks) {
        const auto flag = readLine(disk / "removable");
        if (!flag) continue;
        // USB enclosures of fixed disks often report 0; the bus tells.
        const std::string path = disk.generic_string();
        // The folder is a resolved path, so a USB bus shows as a component such as "/usb2"; one
        // such disk decides for the whole stack.
        if (*flag == "1" || path.find("/usb") != std::string::npos) return true;
        removable = false;
    }
    return removable;
}

std::optional<std::string> WholeDiskResolver::normalisedSource(const MountEntry& mount) const {
    const std::string& source = mount.source;
    if (source.rfind("/dev/", 0) == 0) {
        const auto name = blockDeviceName(source, mount.major, mount.minor);
        if (!name) return std::nullopt;
        const auto disks = wholeDisks(*name);
        // A known name can still yield no disk, for example when its stack goes deeper than the
        // limit.
        if (disks.empty()) return std::nullopt;
        std::string joined = "/dev/";
        for (size_t i = 0; i < disks.size(); ++i) joined += (i ? "+" : "") + disks[i];
        return joined;
    }
    // "host:/export" (NFS, and the same form of other network mounts).
    const size_t slash = source.find('/');
    // For "nas:/export" the first slash is at 4 with the colon before it, giving "//nas/export";
    // "//server/share" has it at 0 and passes unchanged.
    if (slash != std::string::npos && slash > 1 && source[slash - 1] == ':' && source.front() != '/')
        return "//" + source.substr(0, slash - 1) + source.substr(slash);
    return source;
}

} // namespace pelorin
