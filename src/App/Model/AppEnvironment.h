#pragma once
// Everything the central state reaches the system through, handed in by
// whoever makes it (the program's entry point, or a test with a temporary
// app folder and a throw-away settings store). Nothing is reached through a
// global.
//
// Holds references only: the objects behind them must outlive every
// AppModel made from the environment.

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"

#include <filesystem>

namespace pelorin {

struct AppEnvironment {
    FileSystem& files;
    /// The one settings store of the whole program: the user's, or a
    /// throw-away one for test and preview launches.
    SettingsStore& settings;
    const WallClock& wallClock;
    const BootClock& bootClock;
    IdentifierSource& identifiers;
    /// The app folder (absolute), held by this process's InstanceLock.
    std::filesystem::path appFolder;
};

} // namespace pelorin
