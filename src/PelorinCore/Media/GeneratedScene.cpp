/*
 * Maps stored numbers to generated scenes and scenes to their lowercase words.
 */
#include "PelorinCore/Media/GeneratedScene.h"

namespace pelorin {

std::optional<GeneratedScene> generatedSceneFromRawValue(std::int64_t rawValue) {
    // The raw value serves directly as the array index, so the array must stay in raw-value order:
    // 6 gives lake, while -1 and 7 give nothing.
    if (rawValue < 0 || rawValue >= static_cast<std::int64_t>(allGeneratedScenes.size())) return std::nullopt;
    return allGeneratedScenes[static_cast<std::size_t>(rawValue)];
}

std::string keyword(GeneratedScene scene) {
    switch (scene) {
    case GeneratedScene::beach: return "beach";
    case GeneratedScene::mountains: return "mountains";
    case GeneratedScene::sunset: return "sunset";
    case GeneratedScene::city: return "city";
    case GeneratedScene::forest: return "forest";
    case GeneratedScene::desert: return "desert";
    case GeneratedScene::lake: return "lake";
    }
    return {};
}

} // namespace pelorin
