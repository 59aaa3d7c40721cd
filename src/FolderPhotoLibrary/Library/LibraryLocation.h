#pragma once
// Where the user's photo library is: the environment variable
// PELORIN_PHOTO_LIBRARY first (tests and scripts), then the "photoLibraryPath"
// setting, then the XDG Pictures folder ($XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/Pictures). Reads the environment; safe from any thread that does not
// change it.

#include <filesystem>
#include <optional>
#include <string>

namespace pelorin {

std::filesystem::path resolvePhotoLibraryRoot(const std::optional<std::string>& photoLibraryPathSetting);

} // namespace pelorin
