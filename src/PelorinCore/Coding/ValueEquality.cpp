/*
 * Compares text under canonical equivalence and mixes values into a running 64-bit hash in which
 * the order of additions counts.
 */
#include "PelorinCore/Coding/ValueEquality.h"

#include "PelorinCore/Foundation/Unicode.h"

#include <bit>

namespace pelorin {

// Identical bytes are accepted at once, sparing the Unicode comparison.
bool textEqual(std::string_view a, std::string_view b) { return a == b || unicode::canonicallyEqual(a, b); }

namespace {

uint64_t mix(uint64_t z) {
    // splitmix64 finaliser
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

void Hasher::add(uint64_t v) { state_ = mix(state_ ^ mix(v + 0x9e3779b97f4a7c15ULL)); }

void Hasher::add(double v) {
    if (v == 0) v = 0;  // fold -0.0 into +0.0
    add(std::bit_cast<uint64_t>(v));
}

void Hasher::add(std::string_view text) {
    // Composing first makes a precomposed é and e with a combining accent feed the same length and
    // bytes.
    const std::string canonical = unicode::nfc(text);
    add(static_cast<uint64_t>(canonical.size()));
    add(static_cast<uint64_t>(std::hash<std::string>{}(canonical)));
}

} // namespace pelorin
