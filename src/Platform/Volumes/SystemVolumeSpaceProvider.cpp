#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include "Platform/Volumes/WholeDiskResolver.h"

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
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
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value &&
        *value)
        uuid = value;
    blkid_free_probe(probe);
    return uuid;
}

// Keys end up in JSON records, which only hold valid UTF-8.
std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        size_t length = 0;
        uint32_t min = 0;
        if (b < 0x80) length = 1;
        else if (b >= 0xC2 && b <= 0xDF) length = 2, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) length = 3, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) length = 4, min = 0x10000;
        bool valid = length > 0 && i + length <= bytes.size();
        uint32_t code = length == 1 ? b : (b & (0xFF >> (length + 1)));
        for (size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            if ((c & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (c & 0x3F);
        }
        if (valid && length > 1 && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

// The mount source as the platform reports it: up to the first zero byte,
// at most 1024 bytes.
std::string boundedSource(const std::string& source) {
    std::string_view text(source);
    text = text.substr(0, std::min(text.find('\0'), size_t{1024}));
    return std::string(text);
}

bool isSMB(std::string_view fsType) { return fsType == "cifs" || fsType == "smb3" || fsType == "smbfs"; }

// File systems whose mount source names what is mounted: a server with its
// export or share, or the remote of a FUSE program. The kernel numbers such
// mounts afresh each time, so the source is what lasts.
bool sourceNamesTheVolume(std::string_view fsType) {
    static constexpr std::array<std::string_view, 10> network{"nfs", "nfs4",      "9p",   "ceph",  "afs",
                                                              "coda", "glusterfs", "ncpfs", "lustre", "davfs"};
    return isSMB(fsType) || fsType == "fuse" || fsType.starts_with("fuse.") ||
           std::find(network.begin(), network.end(), fsType) != network.end();
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "//[user@]host[/path]" as one spelling: no user, the host in lower case
// (an SMB share and its path too, as SMB ignores their case), no doubled or
// trailing slashes.
std::string canonicalShare(std::string_view source, bool ignoresCase) {
    std::string_view rest = source.substr(2);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    std::string out = "//";
    for (const char c : host) out.push_back(asciiLower(c));
    if (slash == std::string_view::npos) return out;
    const size_t hostEnd = out.size();
    for (const char c : rest.substr(slash)) {
        if (c == '/' && out.back() == '/' && out.size() > hostEnd) continue;
        out.push_back(ignoresCase ? asciiLower(c) : c);
    }
    if (out.size() > hostEnd + 1 && out.back() == '/') out.pop_back();
    return out;
}

} // namespace

SystemVolumeSpaceProvider::SystemVolumeSpaceProvider(fs::path systemRoot)
    : root_(std::move(systemRoot)), known_(std::make_shared<KnownIdentifiers>()) {}

std::optional<int64_t> SystemVolumeSpaceProvider::availableBytes(const fs::path& location) const {
    struct statvfs info {};
    if (::statvfs(location.c_str(), &info) != 0) return std::nullopt;
    // Linux has no separate figure for "important" use: the space an
    // unprivileged writer may fill serves for both.
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(info.f_bavail),
                               static_cast<unsigned long long>(info.f_frsize), &bytes) ||
        bytes > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

std::optional<MountEntry> SystemVolumeSpaceProvider::mount(const fs::path& location) const {
    const auto path = canonicalPath(location);
    if (!path) return std::nullopt;
    const auto entries = MountInfo::current(root_);
    if (!entries) return std::nullopt;
    return MountInfo::mountHolding(*entries, *path);
}

std::optional<std::string> SystemVolumeSpaceProvider::filesystemUUID(const MountEntry& mount) const {
    const WholeDiskResolver resolver(root_);
    const auto name = resolver.blockDeviceName(mount.source, mount.major, mount.minor);
    if (!name) return std::nullopt;
    // udev's links need no privileges; probing the device itself usually does.
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const fs::path target = fs::canonical(it->path(), linkError);
        if (!linkError && target.filename() == *name) return it->path().filename().string();
    }
    return probeUUID(root_ / "dev" / *name);
}

std::optional<std::string> SystemVolumeSpaceProvider::volumeIdentifier(const fs::path& location) const {
    const auto path = canonicalPath(location);
    if (!path) return std::nullopt;
    const auto table = MountInfo::current(root_);
    if (!table) return std::nullopt;
    const auto m = MountInfo::mountHolding(*table, *path);
    if (!m) return std::nullopt;
    // While the kernel keeps its table, a mount stays the same file system:
    // its identifier (a scan of udev's links, perhaps a probe of the device)
    // is looked up once. A table read afresh starts anew.
    std::lock_guard lock(known_->mutex);
    if (known_->table != table) {
        known_->table = table;
        known_->identifiers.clear();
    }
    const auto found = known_->identifiers.find(m->mountID);
    if (found != known_->identifiers.end()) return found->second;
    std::optional<std::string> identifier = mountVolumeIdentifier(*m);
    known_->identifiers.emplace(m->mountID, identifier);
    return identifier;
}

std::optional<std::string> SystemVolumeSpaceProvider::mountVolumeIdentifier(const MountEntry& m) const {
    if (auto uuid = filesystemUUID(m)) return uuid;
    const std::string source = boundedSource(m.source);
    if (!source.empty() && !source.starts_with("/dev/") && sourceNamesTheVolume(m.fsType)) {
        MountEntry bounded = m;
        bounded.source = source;
        if (const auto normalised = WholeDiskResolver(root_).normalisedSource(bounded)) {
            const std::string text = repairedUTF8(*normalised);
            return text.starts_with("//") ? canonicalShare(text, isSMB(m.fsType)) : text;
        }
    }
    // Only a local file system without a UUID gets here; nothing else of it
    // lasts beyond its mount.
    return "dev:" + std::to_string(m.major) + ":" + std::to_string(m.minor);
}

std::optional<std::string> SystemVolumeSpaceProvider::deviceKey(const MountEntry& mount) const {
    MountEntry bounded = mount;
    bounded.source = boundedSource(mount.source);
    const auto source = WholeDiskResolver(root_).normalisedSource(bounded);
    if (!source) return std::nullopt;
    return deviceKey(repairedUTF8(*source));
}

std::optional<std::string> SystemVolumeSpaceProvider::device(const fs::path& location, const fs::path& systemRoot) {
    const SystemVolumeSpaceProvider provider(systemRoot);
    const auto m = provider.mount(location);
    if (!m) return std::nullopt;
    return provider.deviceKey(*m);
}

std::optional<std::string> SystemVolumeSpaceProvider::physicalDeviceIdentifier(const fs::path& location) const {
    return physicalDevice(location, root_, *this);
}

std::optional<std::string> SystemVolumeSpaceProvider::physicalDevice(const fs::path& location,
                                                                     const fs::path& systemRoot,
                                                                     const VolumeSpaceProvider& volumes) {
    const SystemVolumeSpaceProvider system(systemRoot);
    const auto m = system.mount(location);
    // Only a missing mount source falls back to the volume: a block device
    // that cannot be resolved must not pose as a device of its own.
    if (!m || boundedSource(m->source).empty()) return volumes.volumeIdentifier(location);
    return system.deviceKey(*m);
}

std::optional<std::string> SystemVolumeSpaceProvider::deviceKey(std::string_view mountSource) {
    if (mountSource.empty()) return std::nullopt;

    if (mountSource.rfind("/dev/disk", 0) == 0) {
        const std::string_view rest = mountSource.substr(5);
        size_t end = 4;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        if (end > 4) return std::string(rest.substr(0, end));
        return std::string(rest);
    }

    if (mountSource.rfind("//", 0) == 0) {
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
