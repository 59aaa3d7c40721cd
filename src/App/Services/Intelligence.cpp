/*
 * Answers a start request with one status report in which only the error is set.
 */
#include "App/Services/Intelligence.h"

#include "App/Services/ServiceUnavailableError.h"

namespace pelorin {

void UnavailableIntelligence::start() {
    AnalysisStatus status;
    status.lastError = ServiceUnavailableError::kAnalysis;
    if (onStatus_) onStatus_(status);
}

} // namespace pelorin
