#pragma once
// Field-by-field equality and hashing shared by the value records: text
// compares under Unicode canonical equivalence, doubles numerically (both
// zeros alike, not-a-number equal to nothing), lists in order, optionals by
// presence and then value. `Hasher` agrees with `valueEqual` for every type it
// takes. Pure functions; a Hasher is a local accumulator, not shared.

#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// True when the two texts are equal or canonically equivalent.
bool textEqual(std::string_view a, std::string_view b);

inline bool valueEqual(const std::string& a, const std::string& b) { return textEqual(a, b); }
template <class T>
bool valueEqual(const T& a, const T& b) {
    return a == b;
}
template <class T>
bool valueEqual(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool valueEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || valueEqual(*a, *b);
}
template <class T>
bool valueEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!valueEqual(a[i], b[i])) return false;
    return true;
}

class Hasher {
public:
    void add(uint64_t v);
    void add(int64_t v) { add(static_cast<uint64_t>(v)); }
    void add(bool v) { add(static_cast<uint64_t>(v ? 1 : 0)); }
    /// Both zeros hash alike.
    void add(double v);
    void add(Date d) { add(d.secondsSince1970); }
    /// Hashes the canonical composition, so equivalent texts hash alike.
    void add(std::string_view text);
    void add(const std::string& text) { add(std::string_view(text)); }
    void add(const char* text) { add(std::string_view(text)); }
    template <class T>
    void add(const std::optional<T>& v) {
        add(static_cast<uint64_t>(v ? 1 : 0));
        if (v) add(*v);
    }
    template <class T>
    void add(const std::vector<T>& v) {
        add(static_cast<uint64_t>(v.size()));
        for (const auto& e : v) add(e);
    }
    /// Any type with a std::hash specialisation that agrees with its equality.
    template <class T>
    void add(const T& v) {
        add(static_cast<uint64_t>(std::hash<T>{}(v)));
    }

    size_t value() const { return static_cast<size_t>(state_); }

private:
    uint64_t state_ = 0x243f6a8885a308d3ULL;
};

} // namespace pelorin
