#pragma once
// The scene drawers behind generated photos and movie frames. Pure functions
// of their arguments: every random choice comes from the generator passed in,
// so one starting state always gives the same drawing calls. Safe to call
// from several threads at once as long as each uses its own canvas and
// generator.

#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinCore/Media/GeneratedScene.h"
#include "PelorinMedia/Generated/SceneCanvas.h"
#include "PelorinCore/Foundation/SeededRandom.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

/// The scene a seed draws: seed mod 7, made non-negative.
GeneratedScene generatedSceneForSeed(std::int64_t seed);

/// Draws the whole scene on `canvas` (width × height in canvas units),
/// taking its random choices from `random`. `hueShift` tints most colours;
/// `phase` in [0, 1) moves suns, clouds, lights and reflections.
void drawGeneratedScene(GeneratedScene scene, SceneCanvas& canvas, double width, double height,
                        SeededRandom& random, double hueShift, double phase);

/// The caption lines over the lower-left corner; an empty line draws nothing.
void drawGeneratedCaption(SceneCanvas& canvas, double width, double height, const std::string& title,
                          const std::string& subtitle);

/// The whole picture: a fresh generator from `seed`, the hue shift as its
/// first draw, the scene of the seed and, when given, the caption.
void drawGeneratedPicture(SceneCanvas& canvas, std::int64_t seed, double width, double height, double phase,
                          const std::optional<GeneratedCaption>& caption);

} // namespace pelorin
