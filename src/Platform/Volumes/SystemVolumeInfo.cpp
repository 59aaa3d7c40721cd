/*
 * Gathers what Linux tells about the volume under a folder, in two stages. `facts` first takes the
 * sizes and read-only flag from statvfs, and returns nothing if that call fails. It then goes from
 * folder to mount to block device name, and with these asks for UUID, label and removability. A
 * gap in the second stage leaves fields absent but keeps the sizes.
 */
#include "Platform/Volumes/SystemVolumeInfo.h"

#include "Platform/Volumes/SystemVolumeSpaceProvider.h"
#include "Platform/Volumes/WholeDiskResolver.h"

#include <blkid/blkid.h>
#include <sys/statvfs.h>

#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

/// blocks × block size, capped at the largest signed figure.
int64_t bytesOf(unsigned long long blocks, unsigned long long blockSize) {
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(blocks, blockSize, &bytes) ||
        bytes > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

// -1 marks a character that is no hex digit, which makes `unescapedLinkName` copy the sequence
// unchanged.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The label udev linked to the block device `name`, else what a probe of the
/// device reads (which needs the right to read the device).
std::optional<std::string> labelOf(const fs::path& root, const std::string& name) {
    // A missing by-label folder sets `ec`, so the loop is passed over and the probe gets its turn.
    std::error_code ec;
    for (fs::directory_iterator it(root / "dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        // Following the link gives the device node, whose last part is compared with `name`; the
        // label is the link's own name. A broken link is skipped.
        const fs::path target = fs::canonical(it->path(), linkError);
        if (!linkError && target.filename() == name)
            return SystemVolumeInfo::unescapedLinkName(it->path().filename().string());
    }
    const fs::path device = root / "dev" / name;
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (!probe) return std::nullopt;
    std::optional<std::string> label;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
    // blkid_do_safeprobe returns 0 only for an unambiguous find; nothing found, conflicting
    // signatures or an empty label leave the result absent.
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value &&
        *value)
        label = value;
    // `value` points into memory the probe owns, so `label` must hold its copy before this call.
    blkid_free_probe(probe);
    return label;
}

} // namespace

SystemVolumeInfo::SystemVolumeInfo(fs::path systemRoot) : root_(std::move(systemRoot)) {}

std::string SystemVolumeInfo::unescapedLinkName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        // Four characters are needed: "\x20" becomes 2 * 16 + 0 = 32, a space. A shorter or
        // malformed sequence keeps its backslash.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int high = hexDigit(name[i + 2]);
            const int low = hexDigit(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

std::optional<VolumeFacts> SystemVolumeInfo::facts(const fs::path& folder) const {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    VolumeFacts facts;
    // statvfs counts f_blocks in units of f_frsize, not f_bsize; multiplying by the latter gives
    // wrong sizes where the two differ.
    facts.totalBytes = bytesOf(info.f_blocks, info.f_frsize);
    facts.availableBytes = bytesOf(info.f_bavail, info.f_frsize);
    facts.availableForImportantUsage = facts.availableBytes;
    facts.isReadOnly = (info.f_flag & ST_RDONLY) != 0;

    try {
        const SystemVolumeSpaceProvider volumes(root_);
        const auto mount = volumes.mount(folder);
        if (!mount) return facts;
        const WholeDiskResolver disks(root_);
        const auto device = disks.blockDeviceName(mount->source, mount->major, mount->minor);
        if (!device) return facts;
        facts.uuid = volumes.filesystemUUID(*mount);
        facts.name = labelOf(root_, *device);
        // When removability is unknown, isInternal stays absent instead of claiming either answer.
        if (const auto removable = disks.isRemovable(*device)) facts.isInternal = !*removable;
    } catch (const std::exception&) {
        // The sizes stand; what the mount and device would add stays unknown.
    }
    return facts;
}

} // namespace pelorin
