#include "PelorinCore/Foundation/StandardCollation.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <stdexcept>
#include <string_view>

namespace pelorin::unicode {

StandardCollation::StandardCollation() {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to "en_US_POSIX", whose tailoring is code-point
    // order; a name list without a language of its own takes the root order.
    const std::string_view locale = uloc_getDefault();
    collator_ = ucol_open(locale.starts_with("en_US_POSIX") ? "" : locale.data(), &status);
    if (U_FAILURE(status)) throw std::runtime_error("Cannot build the name collation.");
    // Secondary strength ignores case but keeps accents apart, as file
    // managers do.
    ucol_setAttribute(collator_, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status)) {
        ucol_close(collator_);
        throw std::runtime_error("Cannot build the name collation.");
    }
}

StandardCollation::~StandardCollation() { ucol_close(collator_); }

int StandardCollation::compare(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = ucol_strcollUTF8(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                     static_cast<int32_t>(b.size()), &status);
    // Invalid UTF-8 is compared under ICU's replacement rules; a failure left
    // over falls back to byte order so the sort stays a strict weak order.
    if (U_FAILURE(status)) return a < b ? -1 : (b < a ? 1 : 0);
    return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

} // namespace pelorin::unicode
