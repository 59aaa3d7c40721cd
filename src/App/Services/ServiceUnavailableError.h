#pragma once
// What a placeholder service says when it is asked for work it cannot do:
// the phone server, the iCloud cleanup and on-device analysis arrive with
// their own subsystems. Until then the program runs with placeholders that
// say so plainly instead of pretending to work.
//
// Immutable; any thread.

#include "Platform/Foundation/BaseError.h"

#include <string>

namespace pelorin {

class ServiceUnavailableError : public BaseError {
public:
    static constexpr const char* kPhoneServer =
        "Serving the library to iPhone is not available in this version of Pelorin Photos.";
    static constexpr const char* kCleanup =
        "Freeing up iCloud space is not available in this version of Pelorin Photos.";
    static constexpr const char* kAnalysis =
        "On-device analysis is not available in this version of Pelorin Photos.";

    explicit ServiceUnavailableError(const std::string& sentence) : BaseError(sentence) {}
};

} // namespace pelorin
