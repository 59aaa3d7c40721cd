/*
 * Gives source kinds their text form, and pairs an item's library files one to one with its drive
 * copies, stopping at the first without a partner.
 */
#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"

#include <algorithm>

namespace pelorin {

std::string_view rawValue(AssetSourceKind kind) {
    switch (kind) {
    case AssetSourceKind::userLibrary:
        return "userLibrary";
    case AssetSourceKind::cloudShared:
        return "cloudShared";
    case AssetSourceKind::iTunesSynced:
        return "iTunesSynced";
    case AssetSourceKind::unknown:
        break;
    }
    return "unknown";
}

std::optional<std::string> differenceFromCopies(const std::vector<CopiedFile>& copied,
                                                const std::vector<CopiedFile>& found) {
    // Each copy can cover one found file only: with one copy and two identical files found, the
    // second is reported as not on the drives.
    std::vector<bool> taken(copied.size(), false);
    for (const CopiedFile& file : found) {
        bool named = false;
        bool matched = false;
        for (size_t i = 0; i < copied.size() && !matched; ++i) {
            if (taken[i] || copied[i].originalFilename != file.originalFilename) continue;
            // Set before size and hash are compared, so a same-named untaken copy with other bytes
            // selects the "version" sentence.
            named = true;
            if (copied[i].byteSize == file.byteSize && copied[i].sha256 == file.sha256) matched = taken[i] = true;
        }
        if (!matched)
            return file.originalFilename + (named ? " in Photos isn't the version on the drives"
                                                  : " in Photos isn't on the drives");
    }
    return std::nullopt;
}

} // namespace pelorin
