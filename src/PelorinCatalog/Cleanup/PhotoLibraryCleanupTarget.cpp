#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"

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

} // namespace pelorin
