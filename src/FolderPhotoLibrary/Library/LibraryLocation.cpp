/*
 * Chooses the folder the photo library opens by taking the first answer from the environment
 * override, the caller's setting, the desktop's configured pictures folder and finally `Pictures`
 * under the home folder.
 */
#include "FolderPhotoLibrary/Library/LibraryLocation.h"

#include <cstdlib>
#include <fstream>

namespace pelorin {

namespace {

// Unset and empty variables both come back as an empty string, so callers test only for empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

/// XDG_PICTURES_DIR from user-dirs.dirs: a line `XDG_PICTURES_DIR="$HOME/Pictures"`.
std::optional<std::filesystem::path> xdgPictures(const std::string& home) {
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_PICTURES_DIR=";
        // The key must start the line, which also skips entries commented out with `#`.
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home `/home/ann`, `$HOME/Photos` loses its first five characters and becomes
        // `/home/ann/Photos`.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        // The first matching entry decides; an unusable one ends the search.
        if (value.empty() || value[0] != '/') return std::nullopt;
        // A Pictures entry equal to the home folder means "not configured".
        if (std::filesystem::path(value).lexically_normal() == std::filesystem::path(home).lexically_normal())
            return std::nullopt;
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path resolvePhotoLibraryRoot(const std::optional<std::string>& photoLibraryPathSetting) {
    // Returned as written, with no `$HOME` expansion or existence check.
    if (const std::string fromEnv = env("PELORIN_PHOTO_LIBRARY"); !fromEnv.empty()) return fromEnv;
    if (photoLibraryPathSetting && !photoLibraryPathSetting->empty()) return *photoLibraryPathSetting;
    const std::string home = env("HOME");
    if (auto pictures = xdgPictures(home)) return *pictures;
    return std::filesystem::path(home) / "Pictures";
}

} // namespace pelorin
