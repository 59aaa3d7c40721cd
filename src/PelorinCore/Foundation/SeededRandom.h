#pragma once
// SplitMix64: the small, well-known generator behind every generated
// picture and movie, so that one seed always gives the same layout on any
// machine. A plain value; not thread-safe, give each drawing its own copy.

#include <cstdint>

namespace pelorin {

struct SeededRandom {
    static constexpr std::uint64_t goldenGamma = 0x9E3779B97F4A7C15ULL;

    /// Starts the sequence of `seed`; successive seeds give sequences shifted
    /// by one value (seed n + 1 starts with seed n's second value).
    explicit SeededRandom(std::int64_t seed);

    /// The next 64-bit value; advances `state` by one step.
    std::uint64_t next();
    /// The next value scaled into [0, 1) from its top 53 bits.
    double nextUnit();
    /// a + (b − a) × nextUnit(): exactly one draw.
    double uniform(double a, double b);

    std::uint64_t state;
};

} // namespace pelorin
