#pragma once
// The six failures of chunk manifests and their storage, raised with the same
// meaning by every layer that reads, changes or saves a manifest. Two cases
// have a sentence for the user; the others describe themselves only for logs.
// Immutable.

#include "PelorinCore/Foundation/Error.h"

#include <optional>
#include <string_view>

namespace pelorin {

class BackupChunkError : public Error {
public:
    enum class Code { invalidManifest, invalidTransition, changedScope, staleRevision, incomplete, sourceChanged };

    explicit BackupChunkError(Code code) : Error(std::string(description(code))), code_(code) {}
    Code code() const { return code_; }

    /// The sentence the screens show, for `incomplete` and `sourceChanged`
    /// only; the other cases are shown with the generic error description.
    static std::optional<std::string_view> userSentence(Code code);
    /// `userSentence`, or a short technical text for the other cases.
    static std::string_view description(Code code);

private:
    Code code_;
};

} // namespace pelorin
