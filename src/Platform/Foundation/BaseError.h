#pragma once
// The root of every error this program throws on purpose: the engine's typed
// errors, the photo library's and the file layer's all derive from it, so one
// `catch (const BaseError&)` reports any of them by its sentence. Cancellation
// is deliberately not a BaseError: code that reports failures must never
// swallow a stop request by accident.
//
// Immutable once thrown; safe to copy between threads.

#include <stdexcept>
#include <string>

namespace pelorin {

class BaseError : public std::runtime_error {
public:
    explicit BaseError(const std::string& sentence) : std::runtime_error(sentence) {}
    /// The sentence shown to the user (same as `what()`).
    std::string sentence() const { return what(); }
};

} // namespace pelorin
