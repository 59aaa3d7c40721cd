/*
 * Maps each planning failure code to the fixed sentence that the error's constructor copies into
 * its message.
 */
#include "PelorinCore/Backup/BackupPlanningError.h"

namespace pelorin {

std::string_view BackupPlanningError::sentence(Code code) {
    switch (code) {
    case Code::invalidDates: return "Choose a start date on or before the end date.";
    case Code::invalidBytes: return "Storage byte counts cannot be negative.";
    case Code::overflow: return "The backup size exceeds the supported byte-count range.";
    case Code::insufficientSpace:
        return "The destination does not have enough free space, including the safety reserve.";
    case Code::incompleteEstimate: return "Some original sizes are unknown. Review the uncertainty before starting.";
    }
    // Reached only by a value outside the enumeration, since every named code returns inside the
    // switch.
    return "";
}

} // namespace pelorin
