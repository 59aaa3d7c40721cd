/*
 * Picks one startup action from the launch arguments, with the preview checked first, then the
 * smoke test, then the plain authorization read.
 */
#include "App/Views/Shell/StartupTask.h"

#include "App/Model/AppLaunch.h"
#include "App/Model/AppModel.h"

#include <algorithm>

namespace pelorin {

std::optional<std::filesystem::path> StartupTask::smokeTestFolder(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    // The search skips the program name, hence the check for an empty list. "app
    // --photos-smoke-test out" gives "out"; with the flag last there is no folder.
    const auto found = std::find(arguments.begin() + 1, arguments.end(), LaunchArguments::photosSmokeTest);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return std::filesystem::path(*(found + 1));
}

StartupTask::Outcome StartupTask::run(AppModel& model, const SmokeTest& smokeTest) {
    const auto& arguments = model.launchArguments();
    if (LaunchArguments::contains(arguments, LaunchArguments::aiStudioPreview)) return Outcome::nothing;
    if (const auto output = smokeTestFolder(arguments)) {
        return smokeTest(*output) ? Outcome::smokeTestPassed : Outcome::smokeTestFailed;
    }
    model.requestPhotosAccessIfAlreadyGranted();
    return Outcome::authorizationRead;
}

} // namespace pelorin
