/*
 * Answers space and identity queries from declared folders, held as normalised prefixes with the
 * longest first. The provider queries go through `lookup`, which copies the covering entry out
 * under the lock, so walking the stored files and asking the fallback happen without it. A fixed
 * volume returns its figure; a capacity volume subtracts what `storedBytes` finds at that moment.
 */
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

ScriptedVolumeSpace::ScriptedVolumeSpace(std::shared_ptr<const VolumeSpaceProvider> fallback)
    : fallback_(std::move(fallback)) {}

std::string ScriptedVolumeSpace::normalised(const fs::path& location) {
    std::error_code ec;
    // weakly_canonical can leave a path relative when its first part does not exist, and it would
    // then match no absolute prefix.
    fs::path path = fs::absolute(location, ec);
    if (ec) path = location;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path.lexically_normal();
    std::string text = resolved.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void ScriptedVolumeSpace::set(const fs::path& location, Volume volume, std::optional<std::string> id) {
    std::string prefix = normalised(location);
    std::lock_guard guard(lock_);
    std::erase_if(volumes_, [&](const Entry& e) { return e.prefix == prefix; });
    // The default id copies `prefix`, so it must be taken before the next line moves `prefix`
    // away.
    std::string entryID = id ? std::move(*id) : prefix;
    volumes_.push_back({std::move(prefix), std::move(entryID), volume});
    std::stable_sort(volumes_.begin(), volumes_.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix.size() > b.prefix.size(); });
}

std::optional<ScriptedVolumeSpace::Entry> ScriptedVolumeSpace::lookup(const fs::path& location) const {
    const std::string path = normalised(location);
    std::lock_guard guard(lock_);
    for (const auto& e : volumes_) {
        // The prefix "/" already ends in the slash: in "/srv" the character after it is 's', so
        // root needs the extra test to cover what lies below it.
        const bool covers = path == e.prefix ||
                            (path.size() > e.prefix.size() && path.compare(0, e.prefix.size(), e.prefix) == 0 &&
                             (path[e.prefix.size()] == '/' || e.prefix == "/"));
        if (covers) return e;
    }
    return std::nullopt;
}

std::optional<int64_t> ScriptedVolumeSpace::availableBytes(const fs::path& location) const {
    const auto entry = lookup(location);
    if (!entry) return fallback_ ? fallback_->availableBytes(location) : std::nullopt;
    if (entry->volume.kind == Volume::Kind::free) return entry->volume.bytes;
    // Files are counted from the declared folder, not from the location asked about. The result
    // may be negative: a capacity of 100 with 150 bytes stored gives -50. As the stored sum is
    // never negative, the subtraction can only overflow downwards, hence the minimum.
    int64_t free = 0;
    if (__builtin_sub_overflow(entry->volume.bytes, storedBytes(entry->prefix), &free))
        free = std::numeric_limits<int64_t>::min();
    return free;
}

std::optional<std::string> ScriptedVolumeSpace::volumeIdentifier(const fs::path& location) const {
    const auto entry = lookup(location);
    if (!entry) return fallback_ ? fallback_->volumeIdentifier(location) : std::nullopt;
    return entry->id;
}

std::optional<std::string> ScriptedVolumeSpace::physicalDeviceIdentifier(const fs::path& location) const {
    const auto entry = lookup(location);
    if (!entry) return fallback_ ? fallback_->physicalDeviceIdentifier(location) : std::nullopt;
    return entry->id;
}

int64_t ScriptedVolumeSpace::storedBytes(const fs::path& location) {
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(location, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entryError;
        // The status of the link itself is read, so a symbolic link to a file adds nothing. A file
        // with two hard links below the folder counts twice.
        const auto status = it->symlink_status(entryError);
        if (entryError || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(entryError);
        if (entryError) continue;
        // Compared with the room left before adding, since signed overflow is undefined. Once the
        // total reaches the maximum it stays there.
        if (size > static_cast<uintmax_t>(std::numeric_limits<int64_t>::max() - total)) {
            total = std::numeric_limits<int64_t>::max();
            continue;
        }
        total += static_cast<int64_t>(size);
    }
    return total;
}

} // namespace pelorin
