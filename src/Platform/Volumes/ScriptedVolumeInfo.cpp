/*
 * Keeps declared folders as normalised path prefixes and answers a lookup from the first one that
 * covers the path. `set` sorts longer prefixes first, so the first match is the most specific;
 * declared and queried folders pass through the same normalising, which makes their spellings
 * comparable.
 */
#include "Platform/Volumes/ScriptedVolumeInfo.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

std::string ScriptedVolumeInfo::normalised(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) resolved = folder;
    std::string text = resolved.lexically_normal().string();
    // "/data/" and "/data" must become one prefix, while "/" keeps its slash.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void ScriptedVolumeInfo::set(const fs::path& folder, std::optional<VolumeFacts> facts) {
    std::string prefix = normalised(folder);
    std::lock_guard guard(lock_);
    std::erase_if(volumes_, [&](const Entry& e) { return e.prefix == prefix; });
    volumes_.push_back({std::move(prefix), std::move(facts)});
    std::stable_sort(volumes_.begin(), volumes_.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix.size() > b.prefix.size(); });
}

std::optional<VolumeFacts> ScriptedVolumeInfo::facts(const fs::path& folder) const {
    const std::string path = normalised(folder);
    std::lock_guard guard(lock_);
    for (const Entry& e : volumes_) {
        const bool covers = path == e.prefix || e.prefix == "/" ||
                            (path.size() > e.prefix.size() && path.compare(0, e.prefix.size(), e.prefix) == 0 &&
                             path[e.prefix.size()] == '/');
        // A declaration with absent facts ends the search too; a shorter prefix does not answer in
        // its place.
        if (covers) return e.facts;
    }
    return std::nullopt;
}

} // namespace pelorin
