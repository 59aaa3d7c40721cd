#pragma once
// The program's settings keys with their types and the values they take when
// absent, in one table, and the reading rules that go with them. Every key
// lives in the one settings store chosen at start-up, "gridCellMinimum"
// included: a test or preview run keeps the grid's cell size in its
// throw-away store and leaves the user's alone.
//
// Reading is typed: a value of another type than the key's reads as the
// key's default, so "autoBackup" stored as the text "false" still reads as
// true. Reading never writes.
//
// Stateless; any thread, as far as the store allows (SettingsStore allows
// any).

#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Settings/SettingsStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

namespace SettingKeys {
inline constexpr std::string_view sourcePhotosLibraryPath = "sourcePhotosLibraryPath";
/// The folder of photos and videos backed up; read when the program starts.
inline constexpr std::string_view photoLibraryPath = "photoLibraryPath";
inline constexpr std::string_view llmEnabled = "llmEnabled";
inline constexpr std::string_view llmProvider = "llmProvider";
inline constexpr std::string_view llmBaseURL = "llmBaseURL";
inline constexpr std::string_view llmModel = "llmModel";
inline constexpr std::string_view lookUpPlaces = "lookUpPlaces";
inline constexpr std::string_view serveToPhone = "serveToPhone";
inline constexpr std::string_view autoBackup = "autoBackup";
inline constexpr std::string_view destination = "destination";
inline constexpr std::string_view serverID = "serverID";
inline constexpr std::string_view internalDiskFloorGB = "internalDiskFloorGB";
inline constexpr std::string_view enableICloudCleanup = "enableICloudCleanup";
inline constexpr std::string_view disableICloudCleanup = "disableICloudCleanup";
inline constexpr std::string_view hasSeenHowBackupWorks = "hasSeenHowBackupWorks";
inline constexpr std::string_view localAIPackEnabled = "localAIPackEnabled";
inline constexpr std::string_view localAIQualityEnabled = "localAIQualityEnabled";
inline constexpr std::string_view localAIPlusEnabled = "localAIPlusEnabled";
/// The photo grid's minimum cell width.
inline constexpr std::string_view gridCellMinimum = "gridCellMinimum";
} // namespace SettingKeys

/// The local language-model server kinds, in this order.
enum class LLMProvider { ollama, lmStudio };

/// "ollama" or "lmStudio", as stored.
std::string_view providerText(LLMProvider provider);
/// The provider's default base URL: loopback, port 11434 (ollama) or 1234
/// (lmStudio), path "/v1".
std::string_view defaultBaseURL(LLMProvider provider);

/// The settings start-up reads, with the defaults of absent or mistyped
/// values already applied.
struct AppSettings {
    static constexpr std::string_view kDefaultModel = "qwen2.5vl:7b";

    std::optional<std::string> sourcePhotosLibraryPath; ///< text, or none
    bool llmEnabled = false;
    LLMProvider llmProvider = LLMProvider::ollama;      ///< lmStudio only for exactly "lmStudio"
    std::string llmBaseURL{defaultBaseURL(LLMProvider::ollama)};
    std::string llmModel{kDefaultModel};
    bool lookUpPlaces = false;
    bool serveToPhone = false;
    bool autoBackup = true;
    std::optional<std::string> destination;             ///< folder of an older backup to adopt

    /// Reads every key above from `store`; writes nothing. The base URL's
    /// default is the ollama one whatever provider was read.
    static AppSettings read(const SettingsStore& store);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

/// Writes the seven behaviour settings ("llmEnabled", "llmProvider",
/// "llmBaseURL", "llmModel", "lookUpPlaces", "serveToPhone", "autoBackup")
/// of `settings` in one write of the store. Throws as the store's setters.
void saveBehaviourSettings(SettingsStore& store, const AppSettings& settings);

/// The free-space floor of this computer's disks, in gigabytes of 10^9 bytes.
struct DiskFloorSetting {
    static constexpr std::int64_t kDefaultGB = 30;
    static constexpr std::int64_t kMinimumGB = 15;

    /// The stored floor as it is loaded: 30 when absent, not a number, or 0
    /// or less; 15 for 1 to 15; the stored value from 16 on. Writes nothing.
    static std::int64_t load(const SettingsStore& store);
    /// The floor an assignment of `gigabytes` leaves: never below 15 (an
    /// assigned 0 gives 15, unlike a stored 0).
    static std::int64_t accepted(std::int64_t gigabytes);
};

/// The identifier this computer's server presents to phones: the text under
/// "serverID"; on a store without one, a new upper-case UUID from
/// `identifiers`, stored before it is returned. A failed write throws as the
/// store's setters (the identifier then stays in memory for later reads).
std::string readOrMakeServerID(SettingsStore& store, IdentifierSource& identifiers);

} // namespace pelorin
