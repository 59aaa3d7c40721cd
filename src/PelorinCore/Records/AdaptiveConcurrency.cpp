/*
 * Adjusts the limit from reported outcomes: at 4, with room to grow, sixteen successes give 5; a
 * throttle then gives 2, unless the minimum is higher.
 */
#include "PelorinCore/Records/AdaptiveConcurrency.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

void AdaptiveConcurrency::recordSuccess() {
    successesSinceChange += 1;
    if (successesSinceChange >= 4 * current()) {
        limit = std::min(limit + 1, maxLimit);
        successesSinceChange = 0;
    }
}

void AdaptiveConcurrency::recordThrottle() {
    limit = std::max(minLimit, std::floor(limit / 2));
    successesSinceChange = 0;
}

} // namespace pelorin
