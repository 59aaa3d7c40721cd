#pragma once
// Where an item's thumbnail comes from: in native storage mode a cache in the
// hub made from a verified stored copy on a connected destination, in
// folder-copy mode a cache under the folder library made from the item's own
// file. Each is an implementation of this interface; until those arrive the
// program uses `UnavailableThumbnailProvider`, which says so honestly.
//
// Thread-safety: implementations may be called from any thread and must allow
// calls from several at once; a call may take as long as making the
// thumbnail does, so the screens ask off the main thread.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/ThumbnailSize.h"
#include "App/Services/ServiceUnavailableError.h"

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

/// The stand-in for a provider not built yet: every request throws
/// ServiceUnavailableError with `sentence`. Stateless; any thread.
class UnavailableThumbnailProvider final : public ThumbnailProvider {
public:
    static constexpr const char* sentence = "Thumbnails are not available in this version of Pelorin Photos.";
    std::filesystem::path thumbnail(const AssetRecord&, ThumbnailSize) override {
        throw ServiceUnavailableError(sentence);
    }
};

} // namespace pelorin
