/*
 * Turns the stored settings into plain Booleans and hands them to the header's pure overload,
 * which alone decides the answer.
 */
#include "PelorinCatalog/Cleanup/ICloudCleanupGate.h"

#include "Platform/Settings/SettingsStore.h"

namespace pelorin {

bool ICloudCleanupGate::isEnabled(const SettingsStore& defaults, bool realLibraryQA, bool launchOptIn) {
    const bool optedIn = launchOptIn || defaults.boolean(enableKey).value_or(false);
    return isEnabled(optedIn, defaults.boolean(disableKey).value_or(false), realLibraryQA);
}

} // namespace pelorin
