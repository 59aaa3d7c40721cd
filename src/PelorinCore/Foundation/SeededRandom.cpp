/*
 * Steps a 64-bit counter by a fixed constant and scrambles a copy of it for each draw.
 */
#include "PelorinCore/Foundation/SeededRandom.h"

namespace pelorin {

// The first `next` adds back the `goldenGamma` subtracted here; unsigned arithmetic lets negative
// seeds wrap.
SeededRandom::SeededRandom(std::int64_t seed)
    : state(static_cast<std::uint64_t>(seed) * goldenGamma + 0xC37D6E4ACEB75932ULL - goldenGamma) {}

std::uint64_t SeededRandom::next() {
    state += goldenGamma;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double SeededRandom::nextUnit() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

double SeededRandom::uniform(double a, double b) {
    return a + (b - a) * nextUnit();
}

} // namespace pelorin
