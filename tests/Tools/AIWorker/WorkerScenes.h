#pragma once
// Generated pictures of a few scenes for the AI worker's tests: seeds that
// draw the same scene (seed mod 7) differ in their details, so pictures of
// one scene should come out related and those of different scenes not.

#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "PelorinMedia/Vision/VisionServices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::test {

/// The three scenes the tests index.
inline const std::vector<GeneratedScene> kWorkerScenes{GeneratedScene::beach, GeneratedScene::city,
                                                       GeneratedScene::forest};

/// The seed of the `k`-th picture of `scene`.
inline std::int64_t sceneSeed(GeneratedScene scene, int k) { return static_cast<int>(scene) + 7 * (k + 1); }

/// The picture of `seed`, as RGB.
inline RasterImage scenePicture(std::int64_t seed, int width = 320, int height = 240) {
    const auto drawn = GeneratedPhoto::makeImage(seed, width, height, 0);
    RasterImage image{width, height, {}};
    if (!drawn) return image;
    image.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t i = 0; i + 3 < drawn->bgrx.size(); i += 4)
        image.rgb.insert(image.rgb.end(), {drawn->bgrx[i + 2], drawn->bgrx[i + 1], drawn->bgrx[i]});
    return image;
}

} // namespace pelorin::test
