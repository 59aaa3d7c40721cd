#pragma once
// What runs each time the main window comes on screen: nothing for the AI
// screen preview; the photo-library self-test when "--photos-smoke-test" is
// followed by an output folder (the program then ends with its result);
// otherwise a read of the photo library's authorization that never prompts.
//
// Stateless; main thread (it calls the model).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class AppModel;

struct StartupTask {
    /// Runs the self-test into the folder; true when it passed.
    using SmokeTest = std::function<bool(const std::filesystem::path& output)>;

    enum class Outcome { nothing, authorizationRead, smokeTestPassed, smokeTestFailed };

    /// The argument after the first "--photos-smoke-test", when one follows.
    static std::optional<std::filesystem::path> smokeTestFolder(const std::vector<std::string>& arguments);

    /// The steps above over the model's launch arguments. `smokeTest` runs
    /// only for a smoke-test launch; the caller ends the process on its
    /// outcome.
    static Outcome run(AppModel& model, const SmokeTest& smokeTest);
};

} // namespace pelorin
