#pragma once
// Failures of backup selections and capacity estimates. Each case carries a
// fixed English sentence, shown as is by the New Backup sheet. Immutable.

#include "PelorinCore/Foundation/Error.h"

#include <string_view>

namespace pelorin {

class BackupPlanningError : public Error {
public:
    enum class Code { invalidDates, invalidBytes, overflow, insufficientSpace, incompleteEstimate };

    explicit BackupPlanningError(Code code) : Error(std::string(sentence(code))), code_(code) {}
    Code code() const { return code_; }
    static std::string_view sentence(Code code);

private:
    Code code_;
};

} // namespace pelorin
