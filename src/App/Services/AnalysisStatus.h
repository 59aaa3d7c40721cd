#pragma once
// The latest report of the on-device analysis of a folder library, as the
// central state mirrors it. The analysis itself arrives with its own
// subsystem; until then the model only holds the idle report. A plain value.

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct AnalysisStatus {
    bool running = false;
    std::int64_t analyzed = 0;
    std::int64_t total = 0;
    std::optional<std::string> lastError;
    friend bool operator==(const AnalysisStatus&, const AnalysisStatus&) = default;
};

} // namespace pelorin
