/*
 * Derives both paths from the per-user base folders, adding the same folder name under the data
 * and the configuration folder.
 */
#include "App/Services/AppFolders.h"

namespace pelorin {

std::filesystem::path AppFolders::appFolder(const EnvironmentLookup& environment) {
    return userDataFolder(environment) / kFolderName;
}

std::filesystem::path AppFolders::settingsFile(const EnvironmentLookup& environment) {
    return userConfigFolder(environment) / kFolderName / kSettingsFileName;
}

} // namespace pelorin
