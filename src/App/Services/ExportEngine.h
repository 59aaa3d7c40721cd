#pragma once
// The folder-copy engine as the central state drives it in folder-copy mode:
// it copies the photo library into a folder library, retrying failed items,
// and reports every change of its status through the callback given at
// creation. The engine arrives with its own subsystem; `UnavailableExportEngine`
// stands in for it until then.
//
// Threading: the model calls it on the Qt main thread; the status callback may
// be called from any thread (the model moves each report to its own thread).
// Ownership: the model owns the engine; the catalog is shared, the photo
// library borrowed and outliving the engine.

#include "App/Services/FolderCopyStatus.h"
#include "PelorinCore/Layout/LibraryLayout.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace pelorin {

class Catalog;
namespace photos {
class PhotoLibrary;
}

class ExportEngine {
public:
    using StatusCallback = std::function<void(const FolderCopyStatus&)>;

    struct RetryPolicy {
        double baseDelay = 30;
        double maxDelay = 21'600;
        std::int64_t maxAttempts = 8;
        double slowLaneDelay = 86'400;
        friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
    };
    struct AdaptiveConcurrency {
        std::int64_t limit = 3;
        std::int64_t minLimit = 1;
        std::int64_t maxLimit = 8;
        std::int64_t successesSinceChange = 0;
        friend bool operator==(const AdaptiveConcurrency&, const AdaptiveConcurrency&) = default;
    };
    /// Everything a new engine starts from; creation starts no work.
    struct Configuration {
        LibraryLayout layout;
        std::shared_ptr<Catalog> catalog;
        /// Read through a photo-library reader of the engine's own.
        photos::PhotoLibrary& library;
        RetryPolicy policy;
        AdaptiveConcurrency concurrency;
        /// The photo library whose database gives titles, captions, keywords
        /// and people; none reads none.
        std::optional<std::filesystem::path> metadataLibraryURL;
        StatusCallback onStatus;
    };

    virtual ~ExportEngine() = default;
    /// Starts a folder-copy run unless one is active.
    virtual void start() = 0;
    /// Cancels the run; the status becomes `paused` and is reported.
    virtual void pause() = 0;
    /// Makes every failed item due now. Throws the catalog's error.
    virtual void retryFailedNow() = 0;
    virtual void setMetadataLibraryURL(std::optional<std::filesystem::path> url) = 0;
};

/// The engine of this version: it copies nothing. `start` reports a `failed`
/// status carrying `ServiceUnavailableError::kFolderCopy`; `pause` has no run
/// to stop and reports nothing; `retryFailedNow` throws that error.
class UnavailableExportEngine final : public ExportEngine {
public:
    explicit UnavailableExportEngine(StatusCallback onStatus) : onStatus_(std::move(onStatus)) {}
    void start() override;
    void pause() override {}
    void retryFailedNow() override;
    void setMetadataLibraryURL(std::optional<std::filesystem::path>) override {}

private:
    StatusCallback onStatus_;
};

} // namespace pelorin
