#pragma once
// Where an item's thumbnail comes from: in native storage mode a cache in the
// hub made from a verified stored copy on a connected destination, in
// folder-copy mode a cache under the folder library made from the item's own
// file. The screens and the phone server ask through this interface only.
//
// Thread-safety: implementations may be called from any thread and must allow
// calls from several at once; a call may take as long as making the
// thumbnail does, so callers ask off the main thread and off the server's
// event loops.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/ThumbnailSize.h"

#include <filesystem>

namespace pelorin {

class ThumbnailProvider {
public:
    virtual ~ThumbnailProvider() = default;
    /// The cached JPEG thumbnail of `asset` at `size`, made first when it is
    /// missing. Throws (a BaseError with the reason's sentence) when no
    /// thumbnail can be had: no verified copy yet, every drive holding the
    /// item disconnected or busy, a source that cannot be read or is too large.
    virtual std::filesystem::path thumbnail(const AssetRecord& asset, ThumbnailSize size) = 0;
};

} // namespace pelorin
