#pragma once
// The on-device analysis worker of one folder library, as the central state
// drives it: an optional local language model, place look-up, and starting an
// analysis whose progress comes back through the status callback given at
// creation. The analysis arrives with its own subsystem;
// `UnavailableIntelligence` stands in for it until then.
//
// Threading: the model calls it on the Qt main thread; the status callback may
// come from any thread. Ownership: the model owns it; the catalog is shared.

#include "App/Services/AnalysisStatus.h"
#include "App/Services/LocalLLM.h"

#include <functional>
#include <optional>

namespace pelorin {

class Intelligence {
public:
    using StatusCallback = std::function<void(const AnalysisStatus&)>;

    virtual ~Intelligence() = default;
    virtual void setLlm(std::optional<LocalLLM> llm) = 0;
    virtual void setLookUpPlaces(bool lookUp) = 0;
    /// Starts one analysis of the library unless one runs.
    virtual void start() = 0;
};

/// The analysis of this version: it analyses nothing. `start` reports a
/// status that is not running and carries `ServiceUnavailableError::kAnalysis`.
class UnavailableIntelligence final : public Intelligence {
public:
    explicit UnavailableIntelligence(StatusCallback onStatus) : onStatus_(std::move(onStatus)) {}
    void setLlm(std::optional<LocalLLM>) override {}
    void setLookUpPlaces(bool) override {}
    void start() override;

private:
    StatusCallback onStatus_;
};

} // namespace pelorin
