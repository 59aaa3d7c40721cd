/*
 * Either opt-in, launch or stored, enables the feature, but the disable setting or a realLibraryQA
 * run overrides both; unset settings count as false.
 */
#include "App/Services/CleanupController.h"

#include "App/Model/AppSettings.h"

namespace pelorin {

bool ICloudCleanupGate::isEnabled(const SettingsStore& defaults, bool realLibraryQA, bool launchOptIn) {
    const bool optedIn = launchOptIn || defaults.boolean(SettingKeys::enableICloudCleanup).value_or(false);
    if (!optedIn || defaults.boolean(SettingKeys::disableICloudCleanup).value_or(false)) return false;
    return !realLibraryQA;
}

} // namespace pelorin
