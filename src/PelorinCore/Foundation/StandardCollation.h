#pragma once
// The order a file manager shows names in: the user's locale collation over
// ICU, case-insensitive, with runs of digits compared by their numeric value
// ("drive 2" before "Drive 10"); under the C locale, the root collation.
// Text is UTF-8.
//
// Ownership: one object holds one ICU collator; not copyable. Thread-safety:
// `compare` may be called from any number of threads at once (ICU collators
// are safe for concurrent comparisons once built).

#include <string_view>

struct UCollator;

namespace pelorin::unicode {

class StandardCollation final {
public:
    /// Throws std::runtime_error when ICU cannot build a collator.
    StandardCollation();
    ~StandardCollation();
    StandardCollation(const StandardCollation&) = delete;
    StandardCollation& operator=(const StandardCollation&) = delete;

    /// Negative, zero or positive as `a` sorts before, with or after `b`.
    int compare(std::string_view a, std::string_view b) const;

private:
    UCollator* collator_;
};

} // namespace pelorin::unicode
