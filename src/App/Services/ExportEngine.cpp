/*
 * Answers a start request with a failed status through the callback and a retry request with an
 * exception, both carrying the same folder-copy sentence.
 */
#include "App/Services/ExportEngine.h"

#include "App/Services/ServiceUnavailableError.h"

namespace pelorin {

void UnavailableExportEngine::start() {
    FolderCopyStatus status;
    status.phase = FolderCopyStatus::Phase::failed;
    status.failure = ServiceUnavailableError::kFolderCopy;
    if (onStatus_) onStatus_(status);
}

void UnavailableExportEngine::retryFailedNow() { throw ServiceUnavailableError(ServiceUnavailableError::kFolderCopy); }

} // namespace pelorin
