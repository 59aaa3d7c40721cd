#pragma once
// Cancellation: every long run owns a std::stop_source; work checks its token
// and stops with the one distinct `CancellationError`.

#include "PelorinCore/Foundation/Error.h"

#include <stop_token>

namespace pelorin {

/// Throws CancellationError when a stop was requested.
inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

} // namespace pelorin
