/*
 * Resolves the configuration and data folders from an environment lookup, taking the specific
 * variable first and a path under HOME second. Nothing is created or checked on disk, and nothing
 * is cached, so a later call sees a changed environment.
 */
#include "Platform/Foundation/UserFolders.h"

#include <cstdlib>

namespace pelorin {

namespace {

// Unset, empty and relative values all give nothing, so callers need a single test.
std::optional<std::filesystem::path> absoluteVariable(const EnvironmentLookup& environment, const char* name) {
    const auto value = environment(name);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path baseFolder(const EnvironmentLookup& environment, const char* variable,
                                 const std::filesystem::path& underHome) {
    // HOME is read only after the variable fails, so a missing HOME is no error while the variable
    // is usable. With "conf" in XDG_CONFIG_HOME and HOME=/home/u, the result is /home/u/.config.
    if (auto path = absoluteVariable(environment, variable)) return *path;
    const auto home = absoluteVariable(environment, "HOME");
    if (!home) throw HomeFolderError();
    return *home / underHome;
}

} // namespace

EnvironmentLookup processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        // Copied, because getenv's pointer may not outlive a later change to the environment.
        return std::string(value);
    };
}

std::filesystem::path userConfigFolder(const EnvironmentLookup& environment) {
    return baseFolder(environment, "XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userDataFolder(const EnvironmentLookup& environment) {
    return baseFolder(environment, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

} // namespace pelorin
