/*
 * Turns hue, saturation and brightness into red, green and blue by splitting the hue circle into
 * six sectors.
 */
#include "PelorinMedia/Generated/SceneCanvas.h"

#include <cmath>

namespace pelorin {

SceneColor hsb(double hue, double saturation, double brightness, double alpha) {
    const auto frac = [](double x) { return x - std::trunc(x); };
    // Truncation keeps the sign, so adding 1 lifts a negative hue: -0.25 becomes 0.75, sector 4.
    const double wrapped = frac(frac(hue) + 1);
    const double h6 = 6 * wrapped;
    const int sector = static_cast<int>(std::trunc(h6)) % 6;
    const double f = h6 - std::floor(h6);
    const double v = brightness, s = saturation;
    const double p = v * (1 - s);
    // Across a sector q falls from v to p, while t rises from p to v.
    const double q = v * (1 - s * f);
    const double t = v * (1 - s * (1 - f));
    switch (sector) {
    case 0: return {v, t, p, alpha};
    case 1: return {q, v, p, alpha};
    case 2: return {p, v, t, alpha};
    case 3: return {p, q, v, alpha};
    case 4: return {t, p, v, alpha};
    default: return {v, p, q, alpha};
    }
}

} // namespace pelorin
