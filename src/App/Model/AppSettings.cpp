/*
 * Turns the values in the settings store into typed settings and writes them back. Reading takes
 * one key at a time and covers a gap with a default or an empty optional; a save puts the fields
 * back in a single call, except the two optional ones. The disk floor and the server identifier
 * stay outside that struct, and asking for the identifier may itself write to the store.
 */
#include "App/Model/AppSettings.h"

#include "PelorinCore/Foundation/UUID.h"

namespace pelorin {

// The "lmStudio" spelling must match the one `read` compares with, or a saved choice would come
// back as ollama.
std::string_view providerText(LLMProvider provider) {
    return provider == LLMProvider::lmStudio ? "lmStudio" : "ollama";
}

std::string_view defaultBaseURL(LLMProvider provider) {
    return provider == LLMProvider::lmStudio ? "http://127.0.0.1:1234/v1" : "http://127.0.0.1:11434/v1";
}

AppSettings AppSettings::read(const SettingsStore& store) {
    AppSettings settings;
    settings.sourcePhotosLibraryPath = store.text(SettingKeys::sourcePhotosLibraryPath);
    settings.llmEnabled = store.boolean(SettingKeys::llmEnabled).value_or(false);
    // Only the exact spelling counts; "LMSTUDIO" or "" fall back like any
    // other unknown text.
    settings.llmProvider =
        store.text(SettingKeys::llmProvider) == "lmStudio" ? LLMProvider::lmStudio : LLMProvider::ollama;
    // The default steps in only when the store gives no text: with "lmStudio" stored but no URL,
    // this reads port 11434.
    settings.llmBaseURL =
        store.text(SettingKeys::llmBaseURL).value_or(std::string(defaultBaseURL(LLMProvider::ollama)));
    settings.llmModel = store.text(SettingKeys::llmModel).value_or(std::string(kDefaultModel));
    settings.lookUpPlaces = store.boolean(SettingKeys::lookUpPlaces).value_or(false);
    settings.serveToPhone = store.boolean(SettingKeys::serveToPhone).value_or(false);
    settings.autoBackup = store.boolean(SettingKeys::autoBackup).value_or(true);
    settings.destination = store.text(SettingKeys::destination);
    return settings;
}

void saveBehaviourSettings(SettingsStore& store, const AppSettings& settings) {
    store.setAll({
        {std::string(SettingKeys::llmEnabled), settings.llmEnabled},
        {std::string(SettingKeys::llmProvider), std::string(providerText(settings.llmProvider))},
        {std::string(SettingKeys::llmBaseURL), settings.llmBaseURL},
        {std::string(SettingKeys::llmModel), settings.llmModel},
        {std::string(SettingKeys::lookUpPlaces), settings.lookUpPlaces},
        {std::string(SettingKeys::serveToPhone), settings.serveToPhone},
        {std::string(SettingKeys::autoBackup), settings.autoBackup},
    });
}

std::int64_t DiskFloorSetting::load(const SettingsStore& store) {
    const std::int64_t stored = store.integer(SettingKeys::internalDiskFloorGB).value_or(0);
    // Must come before the clamp: a stored 0 gives 30 here, while a stored 7 passes on and is
    // raised to 15.
    if (stored <= 0) return kDefaultGB;
    return stored < kMinimumGB ? kMinimumGB : stored;
}

std::int64_t DiskFloorSetting::accepted(std::int64_t gigabytes) {
    return gigabytes < kMinimumGB ? kMinimumGB : gigabytes;
}

std::string readOrMakeServerID(SettingsStore& store, IdentifierSource& identifiers) {
    // A stored text is returned as it is, with no check that it is a UUID.
    if (auto stored = store.text(SettingKeys::serverID)) return *stored;
    const std::string made = UUID::newFrom(identifiers).uuidString();
    store.setText(SettingKeys::serverID, made);
    return made;
}

} // namespace pelorin
