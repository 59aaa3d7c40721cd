#pragma once
// The seven landscape kinds of generated pictures. The raw values are stored
// and sent (sample library, fixture items), so they never change.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

enum class GeneratedScene : int { beach = 0, mountains = 1, sunset = 2, city = 3, forest = 4, desert = 5, lake = 6 };

/// Every scene in raw-value order.
inline constexpr std::array<GeneratedScene, 7> allGeneratedScenes{
    GeneratedScene::beach,  GeneratedScene::mountains, GeneratedScene::sunset, GeneratedScene::city,
    GeneratedScene::forest, GeneratedScene::desert,    GeneratedScene::lake};

/// The scene of a raw value, or nothing outside 0 … 6.
std::optional<GeneratedScene> generatedSceneFromRawValue(std::int64_t rawValue);
/// The lowercase case name, for example "mountains".
std::string keyword(GeneratedScene scene);

} // namespace pelorin
