#pragma once
// The command-line tools' common manners: "--help" prints the usage on
// standard output and succeeds; a refused command line prints its reason, a
// sentence, and the usage on standard error and exits with status 2. Numbers
// are read whole and in range, or refused.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::tools {

/// The exit status of a refused command line.
inline constexpr int kRefusedCommandLine = 2;

inline bool asksForHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

/// Prints the usage for "--help"; returns the exit status 0.
inline int printHelp(std::string_view usage) {
    std::cout << usage << std::endl;
    return 0;
}

/// Prints "<tool>: <reason>" and the usage on standard error; returns the
/// exit status of a refused command line.
inline int refuseCommandLine(std::string_view tool, std::string_view reason, std::string_view usage) {
    std::cerr << tool << ": " << reason << "\n" << usage << std::endl;
    return kRefusedCommandLine;
}

/// Decimal digits only (no sign, space or fraction), from `low` to `high`.
inline std::optional<int64_t> wholeNumber(std::string_view text, int64_t low, int64_t high) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

/// A finite number in the C locale's form, the whole text, below `limit` in
/// magnitude.
inline std::optional<double> finiteNumber(std::string_view text, double limit) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        std::fabs(value) >= limit)
        return std::nullopt;
    return value;
}

} // namespace pelorin::tools
