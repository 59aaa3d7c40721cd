#pragma once
// Where the program keeps its files on Linux: the app folder
// ($XDG_DATA_HOME/Pelorin Photos, default ~/.local/share/Pelorin Photos),
// which holds the library hub, the server's identity and the single-instance
// lock, and the settings file ($XDG_CONFIG_HOME/Pelorin Photos/settings.json,
// default ~/.config/Pelorin Photos/settings.json).
//
// Pure path arithmetic over the environment lookup passed in; creates
// nothing. Any thread.

#include "Platform/Foundation/UserFolders.h"

#include <filesystem>
#include <string_view>

namespace pelorin {

struct AppFolders {
    static constexpr std::string_view kFolderName = "Pelorin Photos";
    static constexpr std::string_view kSettingsFileName = "settings.json";
    /// The prefix of a throw-away settings folder's name; a UUID follows.
    static constexpr std::string_view kThrowAwaySettingsPrefix = "com.pelorinphotos.private-test.";

    /// Throws HomeFolderError when neither the XDG variable nor HOME helps.
    static std::filesystem::path appFolder(const EnvironmentLookup& environment);
    /// Throws HomeFolderError when neither the XDG variable nor HOME helps.
    static std::filesystem::path settingsFile(const EnvironmentLookup& environment);
};

} // namespace pelorin
