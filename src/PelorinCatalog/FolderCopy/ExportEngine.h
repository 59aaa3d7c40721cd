#pragma once
// The folder-copy engine as the central state drives it: it mirrors the
// whole photo library into one folder library (the originals, a JSON and an
// XMP sidecar beside each item, and a private copy of the photo database),
// retries failed items by itself, and reports every change of its status
// through the callback given at creation.
//
// Threading: any thread may call the operations. The status callback is
// called on the engine's own threads, one report at a time and in order,
// never while the engine holds a lock; the receiver moves each report to its
// own thread. Ownership: whoever creates the engine owns it; the catalog is
// shared, and the photo library, file layer, identifier source and clock are
// borrowed and must outlive the engine.

#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/AdaptiveConcurrency.h"
#include "PelorinCore/Records/ExportProgress.h"
#include "PelorinCore/Records/RetryPolicy.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;
class FileSystem;
class PhotosDetailsProvider;
class IdentifierSource;
class WallClock;
namespace photos {
class PhotoLibrary;
}

class ExportEngine {
public:
    /// What the engine last published. A plain value.
    struct Status {
        enum class Phase { failed, idle, scanning, downloading, paused, finished };
        Phase phase = Phase::idle;
        /// The sentence shown for `failed`; empty in every other phase.
        std::string failure;
        ExportProgress progress;
        /// The download limit as last published; 0 before the first pass.
        std::int64_t concurrency = 0;
        /// Items being processed, as last published.
        std::vector<std::string> currentItems;
        /// The newest item failures, newest first, at most `maxRecentErrors`.
        std::vector<std::string> recentErrors;

        static constexpr std::size_t maxRecentErrors = 20;
        friend bool operator==(const Status&, const Status&) = default;
    };
    using StatusCallback = std::function<void(const Status&)>;

    /// Everything a new engine starts from; creation starts no work.
    struct Configuration {
        LibraryLayout layout;
        std::shared_ptr<Catalog> catalog;
        photos::PhotoLibrary& library;
        FileSystem& files;
        IdentifierSource& identifiers;
        const WallClock& clock;
        RetryPolicy policy;
        AdaptiveConcurrency concurrency{3, 1, 8};
        /// The photo library whose database is copied at the end of a run;
        /// without one a run never counts as finished.
        std::optional<std::filesystem::path> metadataLibraryURL;
        StatusCallback onStatus;
        /// The jitter of retry delays.
        UnitDraw random = systemUnitDraw;
        /// Makes the reader of titles, captions, keywords and people from a
        /// photo database (the metadata library's); a scan then gives every
        /// item what the library keeps about it. Without it a scan reads none.
        std::function<std::shared_ptr<PhotosDetailsProvider>(const std::filesystem::path& database)> photosDetails;
    };

    virtual ~ExportEngine() = default;
    /// Starts a run unless one exists (also while a paused run is ending).
    virtual void start() = 0;
    /// Cancels the run; the status becomes `paused` at once and is published.
    virtual void pause() = 0;
    /// Makes every failed item due now, then starts. Throws the catalog's error.
    virtual void retryFailedNow() = 0;
    /// The photo library whose database the next snapshot copies.
    virtual void setMetadataLibraryURL(std::optional<std::filesystem::path> url) = 0;
};

} // namespace pelorin
