#pragma once
// Protocol timestamps: whole seconds since 1970, truncated toward zero, and
// the clock-window test on them. Written so that no timestamp a peer sends,
// however far off, can overflow. Pure; thread-safe.

#include "PelorinCore/Foundation/Date.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace pelorin::pairing {

/// `date` truncated toward zero to whole seconds; clamped to the 64-bit range
/// (and 0 for a date that is not a number).
inline int64_t wholeSeconds(Date date) {
    const double s = std::trunc(date.secondsSince1970);
    if (std::isnan(s)) return 0;
    if (s >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (s < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(s);
}

/// |a - b| < window. A difference that does not fit 64 bits is outside.
inline bool withinWindow(int64_t a, int64_t b, int64_t window) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return false;
    if (difference == std::numeric_limits<int64_t>::min()) return false;
    return (difference < 0 ? -difference : difference) < window;
}

} // namespace pelorin::pairing
