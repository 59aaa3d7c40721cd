/*
 * Derives a thumbnail's cache key by hashing asset identifier, resource role and content hash,
 * separated by line feeds, so changed content gets a new key.
 */
#include "PelorinCore/Pairing/ThumbnailCacheKey.h"

#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Records/ResourceFile.h"

namespace pelorin::ThumbnailCacheKey {

std::optional<std::string> key(std::string_view assetID, const ResourceFile& resource) {
    // Without a content hash there is no key, as nothing would tell old content from new.
    if (!resource.sha256 || resource.sha256->empty()) return std::nullopt;
    std::string text(assetID);
    text += '\n';
    text += rawValue(resource.role);
    text += '\n';
    text += *resource.sha256;
    return crypto::sha256Hex(text);
}

} // namespace pelorin::ThumbnailCacheKey
