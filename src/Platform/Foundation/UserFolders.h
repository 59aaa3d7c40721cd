#pragma once
// The user's base folders as the XDG Base Directory rules name them: the
// folder for configuration ($XDG_CONFIG_HOME, else ~/.config) and the one for
// data ($XDG_DATA_HOME, else ~/.local/share). A variable that is unset,
// empty or not an absolute path is ignored, as the rules require.
//
// The environment is passed in as a lookup, so tests name their own folders
// without touching the process's environment. Stateless; any thread, as far
// as the lookup allows (`processEnvironment` reads getenv, which is safe
// while nothing sets variables).

#include "Platform/Foundation/BaseError.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelorin {

/// The value of one environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process's own environment.
EnvironmentLookup processEnvironment();

/// HOME is unset or not an absolute path while a default folder needs it.
class HomeFolderError : public BaseError {
public:
    HomeFolderError() : BaseError("Your home folder is unknown: HOME is not set to an absolute path.") {}
};

/// $XDG_CONFIG_HOME, else $HOME/.config. Throws HomeFolderError.
std::filesystem::path userConfigFolder(const EnvironmentLookup& environment);
/// $XDG_DATA_HOME, else $HOME/.local/share. Throws HomeFolderError.
std::filesystem::path userDataFolder(const EnvironmentLookup& environment);

} // namespace pelorin
