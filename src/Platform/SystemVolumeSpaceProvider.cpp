/*
 * Answers how much space a location has and which volume and device it lies on. Most questions
 * start with mount, which resolves the path and looks it up in the mount table read beneath root_.
 * The resulting entry leads either to a filesystem UUID, for telling volumes apart, or through
 * deviceKey to a text that names the underlying device or server. Nothing is cached between calls,
 * and an empty result means that the question could not be answered.
 */
#include "Platform/SystemVolumeSpaceProvider.h"

#include "Platform/WholeDiskResolver.h"

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <cctype>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

std::optional<std::string> canonicalPath(const fs::path& location) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(location, ec);
    if (ec) return std::nullopt;
    return resolved.string();
}

std::optional<std::string> probeUUID(const fs::path& device) {
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (!probe) return std::nullopt;
    std::optional<std::string> uuid;
    blkid_probe_enable_superblocks(probe, 1);
    // Asks the superblock probe for the UUID alone.
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value &&
        *value)
        uuid = value;
    // `value` points into memory owned by the probe, so it has to be copied into `uuid` before
    // this call.
    blkid_free_probe(probe);
    return uuid;
}

} // namespace

SystemVolumeSpaceProvider::SystemVolumeSpaceProvider(fs::path systemRoot) : root_(std::move(systemRoot)) {}

std::optional<int64_t> SystemVolumeSpaceProvider::availableBytes(const fs::path& location) const {
    struct statvfs info {};
    if (::statvfs(location.c_str(), &info) != 0) return std::nullopt;
    // Linux has no separate figure for "important" use: the space an
    // unprivileged writer may fill serves for both.
    unsigned long long bytes = 0;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. A product too
    // large for int64_t is reported as the largest int64_t instead of wrapping round to a small or
    // negative figure.
    if (__builtin_mul_overflow(static_cast<unsigned long long>(info.f_bavail),
                               static_cast<unsigned long long>(info.f_frsize), &bytes) ||
        bytes > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

std::optional<MountEntry> SystemVolumeSpaceProvider::mount(const fs::path& location) const {
    // Symbolic links are resolved first, so the lookup uses the place where the data really lies.
    // A location that does not exist has no canonical path and gives nothing.
    const auto path = canonicalPath(location);
    if (!path) return std::nullopt;
    const auto entries = MountInfo::read(root_);
    if (!entries) return std::nullopt;
    return MountInfo::mountHolding(*entries, *path);
}

std::optional<std::string> SystemVolumeSpaceProvider::filesystemUUID(const MountEntry& mount) const {
    const WholeDiskResolver resolver(root_);
    const auto name = resolver.blockDeviceName(mount.source, mount.major, mount.minor);
    if (!name) return std::nullopt;
    // udev's links need no privileges; probing the device itself usually does.
    std::error_code ec;
    // Each entry is a link named after a UUID that points to a device node; one resolving to a
    // file called "sda1" matches the name "sda1", and the link's own name is the answer. If the
    // folder cannot be opened, the loop runs zero times and the probe below is tried.
    for (const auto& entry : fs::directory_iterator(root_ / "dev/disk/by-uuid", ec)) {
        std::error_code linkError;
        const fs::path target = fs::canonical(entry.path(), linkError);
        if (!linkError && target.filename() == *name) return entry.path().filename().string();
    }
    return probeUUID(root_ / "dev" / *name);
}

std::optional<std::string> SystemVolumeSpaceProvider::volumeIdentifier(const fs::path& location) const {
    const auto m = mount(location);
    if (!m) return std::nullopt;
    if (auto uuid = filesystemUUID(*m)) return uuid;
    // Without a UUID the device numbers stand in, for example "dev:8:1". The prefix keeps them
    // apart from a real UUID.
    return "dev:" + std::to_string(m->major) + ":" + std::to_string(m->minor);
}

std::optional<std::string> SystemVolumeSpaceProvider::deviceKey(const MountEntry& mount) const {
    const auto source = WholeDiskResolver(root_).normalisedSource(mount);
    if (!source) return std::nullopt;
    return deviceKey(*source);
}

// Needs no provider from the caller: it builds one for systemRoot, then follows the same path from
// mount to key as physicalDeviceIdentifier, but without the fallback to the volume.
std::optional<std::string> SystemVolumeSpaceProvider::device(const fs::path& location, const fs::path& systemRoot) {
    const SystemVolumeSpaceProvider provider(systemRoot);
    const auto m = provider.mount(location);
    if (!m) return std::nullopt;
    return provider.deviceKey(*m);
}

std::optional<std::string> SystemVolumeSpaceProvider::physicalDeviceIdentifier(const fs::path& location) const {
    const auto m = mount(location);
    // Only an unreadable mount falls back to the volume: a block device that
    // cannot be resolved must not pose as a device of its own.
    if (!m || m->source.empty()) return volumeIdentifier(location);
    return deviceKey(*m);
}

std::optional<std::string> SystemVolumeSpaceProvider::deviceKey(std::string_view mountSource) {
    if (mountSource.empty()) return std::nullopt;

    if (mountSource.rfind("/dev/disk", 0) == 0) {
        // Drops "/dev/", so that the digits after "disk" start at index 4. "/dev/disk12s1" becomes
        // "disk12", giving all slices of one disk the same key; with no digit there, the rest is
        // kept whole.
        const std::string_view rest = mountSource.substr(5);
        size_t end = 4;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        if (end > 4) return std::string(rest.substr(0, end));
        return std::string(rest);
    }

    if (mountSource.rfind("//", 0) == 0) {
        // A network share is keyed by its host alone: "//user@NAS/music" gives "net:nas". The user
        // is dropped and ASCII capitals are lowered, so shares of one server compare equal.
        std::string_view rest = mountSource.substr(2);
        if (const size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
        const std::string_view host = rest.substr(0, rest.find('/'));
        std::string key = "net:";
        for (const char c : host) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return key;
    }

    return "mount:" + std::string(mountSource);
}

} // namespace pelorin
