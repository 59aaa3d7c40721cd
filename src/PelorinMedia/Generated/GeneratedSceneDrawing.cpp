/*
 * Paints seven procedural landscapes as stacks of shapes, from the sky forward to the foreground,
 * with y growing upwards from the bottom edge. drawGeneratedPicture seeds a generator, takes the
 * hue shift from it, has the seed's scene drawn and lays the caption on top. Scene carries the
 * canvas, the size, the generator and the phase through its methods, which share helpers for
 * gradients, suns and wavy bands. The generator is shared state, so the order of draws is part of
 * the picture.
 */
#include "PelorinMedia/Generated/GeneratedSceneDrawing.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace pelorin {
namespace {

constexpr double twoPi = 2 * std::numbers::pi;
const SceneColor white = rgb(1, 1, 1);

SceneColor withAlpha(SceneColor color, double alpha) {
    color.alpha = alpha;
    return color;
}

// Working state for drawing one scene. It borrows the canvas and the generator by reference, so
// its draws advance the caller's generator. W and H are the canvas size, d is added to hues and p
// is the phase.
struct Scene {
    SceneCanvas& canvas;
    double W;
    double H;
    SeededRandom& random;
    double d;
    double p;

    // Moves the shared generator on, so adding, removing or reordering a call changes what is
    // drawn after it for the same seed. Draws that feed one shape together are stored in locals
    // first, because C++ leaves the evaluation order of function arguments open.
    double U(double a, double b) { return random.uniform(a, b); }

    // Fills the strip from y0 up to y1. The clip confines the gradient to that strip, and
    // restoring the state lifts the clip again so that later layers are not cut off.
    void verticalGradient(double y0, double y1, SceneColor from, SceneColor to) {
        canvas.saveState();
        canvas.clipToRect(0, y0, W, y1 - y0);
        canvas.linearGradient({0, y0}, from, {0, y1}, to);
        canvas.restoreState();
    }

    // The halo starts at the disc's edge and fades to zero alpha at four times the radius; for r =
    // 50 it ends 200 from the centre. The core goes on second, so it covers the middle of the
    // halo.
    void sun(double cx, double cy, double r, SceneColor halo, SceneColor core) {
        canvas.radialGradient({cx, cy}, r, halo, 4 * r, withAlpha(halo, 0));
        canvas.fillEllipse(cx - r, cy - r, 2 * r, 2 * r, core);
    }

    // A wavy band from the bottom edge up to a sum of two sines; its phase is
    // always one draw, and a jittered band takes one more draw per point.
    void band(double base, double amplitude, double wavelength, bool jittered, SceneColor color) {
        const double phi = U(0, 6);
        // Samples sit at least 4 units apart: W = 1200 gives steps of 20, while W = 120 gives 4
        // instead of 2. The number of samples follows the width, so a jittered band can take a
        // different number of draws at another width.
        const double step = std::max(4.0, W / 60);
        std::vector<ScenePoint> points;
        points.push_back({0, 0});
        // Runs up to one step beyond W, so the last sample lies past the right edge and the side
        // that closes the polygon stays out of view.
        for (double x = 0; x <= W + step; x += step) {
            double y = base + amplitude * std::sin(x / wavelength + phi) +
                       0.45 * amplitude * std::sin(x / (0.37 * wavelength) + 1.7 * phi);
            if (jittered) y += U(-0.18 * amplitude, 0.18 * amplitude);
            points.push_back({x, y});
        }
        points.push_back({W + step, 0});
        canvas.fillPolygon(points, color);
    }

    void beach() {
        // Horizon height. The sky is filled from here up and the sea from 0.22 H up to here, so
        // both must use the same value to meet without a gap.
        const double yh = H * U(0.42, 0.52);
        verticalGradient(yh, H, hsb(0.53 + d, 0.25, 1.0), hsb(0.57 + d, 0.55, 0.92));

        const double cx = W * U(0.2, 0.8) + 0.08 * W * p;
        sun(cx, yh + 0.6 * (H - yh), 0.06 * H, rgb(1.0, 0.916, 0.7, 0.45), rgb(1.0, 0.967, 0.85));

        for (int cloud = 0; cloud < 3; ++cloud) {
            const double x = W * U(0, 1) + 0.1 * W * p;
            const double y = (yh + 0.12 * H) + U(0, 1) * (0.92 * H - yh - 0.12 * H);
            const SceneColor color = withAlpha(white, 0.75);
            canvas.fillEllipse(x, y, 0.11 * H, 0.06 * H, color);
            canvas.fillEllipse(x + 0.05 * H, y + 0.02 * H, 0.11 * H, 0.06 * H, color);
            canvas.fillEllipse(x + 0.1 * H, y, 0.11 * H, 0.06 * H, color);
            canvas.fillEllipse(x + 0.15 * H, y + 0.02 * H, 0.11 * H, 0.06 * H, color);
        }

        verticalGradient(0.22 * H, yh, hsb(0.5 + d, 0.7, 0.72), hsb(0.56 + d, 0.75, 0.55));

        for (int i = 0; i < 6; ++i) {
            const double y = 0.24 * H + i * (yh - 0.24 * H) / 6;
            const double x0 = std::fmod(0.6 * W * U(0, 1) + 0.3 * W * p, W);
            const double length = W * U(0.08, 0.25);
            canvas.strokeLine({x0, y}, {x0 + length, y}, std::max(1.0, 0.004 * H), withAlpha(white, 0.35));
        }

        // The foam's base swings 0.015 H either way over one phase cycle. The sand is painted
        // after it and hides its lower part, leaving a moving edge of foam.
        band(0.22 * H + 0.015 * H * std::sin(twoPi * p), 0.02 * H, W / 7, false, rgb(0.97, 0.97, 0.95, 0.9));
        band(0.2 * H, 0.018 * H, W / 5, false, rgb(0.93, 0.828816, 0.6324));

        const double xp = U(0, 1) < 0.5 ? 0.12 * W : 0.86 * W;
        canvas.strokeQuadCurve({xp, 0.18 * H}, {xp - 0.05 * H, 0.42 * H}, {xp + 0.05 * H, 0.62 * H}, 0.018 * H,
                               rgb(0.1496, 0.22, 0.132));
        for (int k = 0; k < 6; ++k) {
            // The trunk's curve ends at the point that becomes the origin for the leaves. Saving
            // and restoring around each leaf keeps the rotations from adding up, so the six lie 60
            // degrees apart. The ellipse starts at the origin and is centred on the rotated axis,
            // so it points outwards from the trunk.
            canvas.saveState();
            canvas.translate(xp + 0.05 * H, 0.62 * H);
            canvas.rotate(0.3 + k * std::numbers::pi / 3);
            canvas.fillEllipse(0, -0.015 * H, 0.17 * H, 0.03 * H, rgb(0.16, 0.25, 0.1375));
            canvas.restoreState();
        }
    }

    void mountains() {
        verticalGradient(0, H, hsb(0.58 + d, 0.18, 0.98), hsb(0.6 + d, 0.6, 0.85));
        const double cx = W * U(0.15, 0.85);
        sun(cx, H * (0.78 + 0.05 * p), 0.045 * H, rgb(1.0, 1.0, 0.9, 0.35), rgb(1.0, 0.98, 0.9));
        // Ridges from far to near: the base falls from 0.62 H to 0.20 H and the brightness from
        // 0.78 to 0.33, so nearer ridges are painted darker over the farther ones.
        for (int k = 0; k < 4; ++k) {
            band((0.62 - 0.14 * k) * H, (0.12 - 0.02 * k) * H, W / (2 * k + 3), true,
                 hsb(0.6 + d - 0.02 * k, 0.25 + 0.2 * k / 3, 0.78 - 0.15 * k));
        }
        band(0.12 * H, 0.02 * H, 0.5 * W, false, hsb(0.27 + d, 0.55, 0.45));
    }

    void sunset() {
        const double warm = U(-0.03, 0.10);
        const double topHue = U(-0.05, 0.05);
        const double topSaturation = U(0.4, 0.7);
        const double topBrightness = U(0.3, 0.55);
        verticalGradient(0, H, hsb(0.06 + d + warm, 0.75, 1.0), hsb(0.72 + d + topHue, topSaturation, topBrightness));

        const double cx = W * (0.3 + 0.4 * U(0, 1));
        sun(cx, H * (0.42 - 0.12 * p), 0.09 * H, rgb(1.0, 0.552, 0.3, 0.55), rgb(1.0, 0.847, 0.55));

        for (int streak = 0; streak < 5; ++streak) {
            const double y = H * U(0.5, 0.9);
            const double x = W * U(-0.2, 1.0) + 0.06 * W * p;
            const double w = W * U(0.2, 0.5);
            const double h = H * U(0.008, 0.02);
            canvas.fillRect(x, y, w, h, hsb(0.9 + d, 0.35, 0.55, 0.55));
        }

        if (U(0, 1) < 0.5) {
            const double hw = H * U(0.26, 0.34);
            canvas.fillRect(0, 0, W, hw, hsb(0.72 + d, 0.5, 0.3));
            for (int i = 0; i < 14; ++i) {
                // Strips narrow towards the viewer: before the 25 percent ripple the first is 0.14
                // W wide and the last (i = 13) 0.14 W * 5 / 18, about 0.039 W. Dividing by 14
                // instead of 18 would shrink the last to 0.01 W.
                const double wi = 0.14 * W * (1 - i / 18.0) * (1 + 0.25 * std::sin(twoPi * p + i));
                const double x = cx - wi / 2 + W * U(-0.02, 0.02);
                canvas.fillRect(x, hw - (i + 1) * hw / 15, wi, 0.006 * H, hsb(0.09 + d, 0.6, 1.0, 0.55));
            }
        } else {
            band(0.3 * H, 0.05 * H, 0.25 * W, false, hsb(0.8 + d, 0.45, 0.32));
            band(0.18 * H, 0.04 * H, W / 6, false, hsb(0.78 + d, 0.5, 0.18));
        }
    }

    void city() {
        verticalGradient(0, H, hsb(0.75 + d, 0.5, 0.45), hsb(0.66 + d, 0.7, 0.18));
        for (int star = 0; star < 40; ++star) {
            const double size = H * U(0.002, 0.005);
            const double x = W * U(0, 1);
            const double y = 0.55 * H + 0.45 * H * U(0, 1);
            canvas.fillEllipse(x, y, size, size, withAlpha(white, 0.8));
        }
        sun(W * U(0.1, 0.9), 0.82 * H, 0.04 * H, withAlpha(white, 0.12), rgb(0.98, 0.97, 0.9));

        // Buildings go from left to right until x reaches W. Each moves x on by 0.054 W to 0.114
        // W, so a picture holds between 9 and 19 of them.
        for (double x = 0; x < W;) {
            const double bw = W * U(0.05, 0.11);
            const double bh = H * U(0.18, 0.62);
            const double shade = U(0.1, 0.2);
            canvas.fillRect(x, 0, bw, bh, hsb(0.66 + d, 0.35, shade));
            // Window width, which also sets the grid. With bw = 90, c is 10: windows are 10 wide
            // and 13 high, and repeat every 20 across and 24 up. The loop limits leave at least
            // half a window width of wall on the right.
            const double c = std::max(2.0, bw / 9);
            if (bh - 2 * c > 0.03 * H) {
                for (double y = 0.03 * H; y < bh - 2 * c; y += 2.4 * c) {
                    for (double wx = x + c; wx < x + bw - 1.5 * c; wx += 2 * c) {
                        const double u = U(0, 1);
                        if (u < 0.45 + 0.1 * std::sin(twoPi * p + wx)) {
                            const double t = U(0.3, 0.6);
                            const double g = U(0.8, 1.0);
                            canvas.fillRect(wx, y, c, 1.3 * c, rgb(g, g * (1 - 0.28 * t), g * (1 - t), 0.9));
                        }
                    }
                }
            }
            x += bw + 0.004 * W;
        }
    }

    void forest() {
        verticalGradient(0, H, hsb(0.2 + d, 0.15, 0.97), hsb(0.55 + d, 0.35, 0.92));
        sun(W * U(0.2, 0.8), 0.8 * H, 0.05 * H, rgb(1.0, 0.952, 0.7, 0.35), rgb(1.0, 0.968, 0.8));
        for (int k = 0; k < 3; ++k) {
            const double t = k / 2.0;
            const double yk = (0.42 - 0.13 * k) * H;
            const SceneColor color = hsb(0.36 + d, 0.45 + 0.2 * t, 0.6 - 0.38 * t);
            canvas.fillRect(0, 0, W, yk, color);
            for (double x = W * U(-0.03, 0); x < W;) {
                const double th = H * U(0.14, 0.26) * (1 + 0.3 * t);
                const double tw = 0.42 * th;
                // Trees start slightly below the ground's top so that no gap shows, and share the
                // ground's colour, so each row merges into one silhouette.
                const double yb = yk - 0.01 * H;
                const double sway = 0.004 * H * std::sin(twoPi * p + x);
                canvas.fillPolygon({{x, yb}, {x + tw / 2 + sway, yk + th}, {x + tw, yb}}, color);
                x += tw * U(0.45, 0.8);
            }
        }
    }

    void desert() {
        verticalGradient(0, H, hsb(0.1 + d, 0.2, 1.0), hsb(0.58 + d, 0.45, 0.95));
        sun(W * (U(0.2, 0.8) + 0.05 * p), 0.8 * H, 0.06 * H, rgb(1.0, 0.84, 0.6, 0.4), rgb(1.0, 0.9736, 0.88));
        for (int k = 0; k < 4; ++k) {
            band((0.5 - 0.12 * k) * H, 0.05 * H, W / (k + 2), false, hsb(0.07 + d, 0.45 + 0.05 * k, 0.95 - 0.1 * k));
        }
        const double cx = W * U(0.15, 0.85);
        const SceneColor cactus = rgb(0.1792, 0.28, 0.154);
        canvas.fillRect(cx, 0.1 * H, 0.035 * H, 0.32 * H, cactus);
        canvas.fillRect(cx - 0.06 * H, 0.24 * H, 0.06 * H, 0.025 * H, cactus);
        canvas.fillRect(cx - 0.06 * H, 0.24 * H, 0.025 * H, 0.1 * H, cactus);
        canvas.fillRect(cx + 0.035 * H, 0.28 * H, 0.05 * H, 0.025 * H, cactus);
        canvas.fillRect(cx + 0.06 * H, 0.28 * H, 0.025 * H, 0.08 * H, cactus);
    }

    void lake() {
        verticalGradient(0.45 * H, H, hsb(0.08 + d, 0.25, 1.0), hsb(0.6 + d, 0.5, 0.88));
        const double cx = W * U(0.2, 0.8);
        sun(cx, H * (0.65 + 0.05 * p), 0.05 * H, rgb(1.0, 0.84, 0.6, 0.4), rgb(1.0, 0.944, 0.8));

        // Only the part of the far hills above the horizon shows.
        canvas.saveState();
        canvas.clipToRect(0, 0.45 * H, W, 0.55 * H);
        band(0.57 * H, 0.07 * H, 0.25 * W, true, hsb(0.62 + d, 0.3, 0.45));
        canvas.restoreState();

        // The water's clip also bounds the sun's reflection.
        canvas.saveState();
        canvas.clipToRect(0, 0, W, 0.45 * H);
        canvas.linearGradient({0, 0}, hsb(0.6 + d, 0.55, 0.45), {0, 0.45 * H}, hsb(0.08 + d, 0.2, 0.85));
        for (int k = 0; k < 10; ++k) {
            // Reflection strips shrink from 0.08 W at the top to 0.02 W at the lowest (k = 9),
            // before the 20 percent ripple.
            const double wk = 0.08 * W * (12 - k) / 12.0 * (1 + 0.2 * std::sin(twoPi * p + k));
            canvas.fillRect(cx - wk / 2, 0.45 * H - 0.03 * H * (k + 1), wk, 0.006 * H, rgb(1.0, 0.93, 0.75, 0.5));
        }
        canvas.restoreState();

        band(0.07 * H, 0.02 * H, W / 3, false, hsb(0.3 + d, 0.45, 0.3));
    }
};

} // namespace

GeneratedScene generatedSceneForSeed(std::int64_t seed) {
    // The remainder keeps the sign of the seed, and a negative index converted to size_t would
    // fall far outside the array. Seed 9 gives 2, seed -1 gives 6 and seed -7 gives 0.
    std::int64_t index = seed % 7;
    if (index < 0) index += 7;
    return allGeneratedScenes[static_cast<std::size_t>(index)];
}

void drawGeneratedScene(GeneratedScene scene, SceneCanvas& canvas, double width, double height,
                        SeededRandom& random, double hueShift, double phase) {
    Scene drawer{canvas, width, height, random, hueShift, phase};
    switch (scene) {
    case GeneratedScene::beach: drawer.beach(); break;
    case GeneratedScene::mountains: drawer.mountains(); break;
    case GeneratedScene::sunset: drawer.sunset(); break;
    case GeneratedScene::city: drawer.city(); break;
    case GeneratedScene::forest: drawer.forest(); break;
    case GeneratedScene::desert: drawer.desert(); break;
    case GeneratedScene::lake: drawer.lake(); break;
    }
}

void drawGeneratedCaption(SceneCanvas& canvas, double width, double height, const std::string& title,
                          const std::string& subtitle) {
    const SceneColor color = rgb(1, 1, 1, 0.95);
    if (!title.empty()) canvas.drawText(title, 0.09 * height, {0.05 * width, 0.13 * height}, color);
    if (!subtitle.empty()) canvas.drawText(subtitle, 0.05 * height, {0.05 * width, 0.065 * height}, color);
}

void drawGeneratedPicture(SceneCanvas& canvas, std::int64_t seed, double width, double height, double phase,
                          const std::optional<GeneratedCaption>& caption) {
    SeededRandom random(seed);
    // The hue shift has to be taken before the scene draws anything, or the same seed would give
    // another picture. The caption comes last and takes no draws, so adding one leaves the scene
    // below it unchanged.
    const double hueShift = random.uniform(-0.04, 0.04);
    drawGeneratedScene(generatedSceneForSeed(seed), canvas, width, height, random, hueShift, phase);
    if (caption) drawGeneratedCaption(canvas, width, height, caption->title, caption->subtitle);
}

} // namespace pelorin
