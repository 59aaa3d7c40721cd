#pragma once
// The stand-in for a thumbnail source not built yet: every request throws
// ServiceUnavailableError with `sentence`, so a screen says so honestly
// instead of pretending. Stateless; any thread.

#include "App/Services/ServiceUnavailableError.h"
#include "PelorinCore/Media/ThumbnailProvider.h"

namespace pelorin {

class UnavailableThumbnailProvider final : public ThumbnailProvider {
public:
    static constexpr const char* sentence = "Thumbnails are not available in this version of Pelorin Photos.";
    std::filesystem::path thumbnail(const AssetRecord&, ThumbnailSize) override {
        throw ServiceUnavailableError(sentence);
    }
};

} // namespace pelorin
