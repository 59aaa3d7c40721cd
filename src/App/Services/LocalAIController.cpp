#include "App/Services/LocalAIController.h"

#include "App/Services/ServiceUnavailableError.h"

namespace pelorin {

std::optional<std::string> UnavailableLocalAIController::problem() const { return ServiceUnavailableError::kLocalAI; }

} // namespace pelorin
