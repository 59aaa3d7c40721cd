#pragma once
// The program's start-up as a user's session runs it, on temporary folders:
// the home, data, config and temporary folders are handed to the launch as
// its environment, and the photo library is named through the process
// environment for the fixture's life (the launch reads it from there).

#include "App/Model/AppLaunch.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

/// The system's volumes, each with room to spare. The machine a test runs on
/// may have less free space than the program keeps free on this computer's
/// disk by default, and a launch would then wait for space instead of doing
/// what its test is about; the floor itself is tested on its own.
class RoomyVolumes final : public VolumeSpaceProvider {
public:
    std::optional<int64_t> availableBytes(const std::filesystem::path&) const override {
        return int64_t{1} << 40;
    }
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const override {
        return system_.volumeIdentifier(location);
    }
    std::optional<std::string> physicalDeviceIdentifier(const std::filesystem::path& location) const override {
        return system_.physicalDeviceIdentifier(location);
    }

private:
    SystemVolumeSpaceProvider system_;
};

class LaunchTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path temporary = dir.path() / "tmp";
    std::filesystem::path photos = dir.path() / "Pictures";
    std::map<std::string, std::string> variables{{"HOME", home.string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"TMPDIR", temporary.string()}};

    void SetUp() override {
        std::filesystem::create_directories(temporary);
        std::filesystem::create_directories(photos);
        if (const char* value = std::getenv("PELORIN_PHOTO_LIBRARY")) previousLibrary_ = value;
        ::setenv("PELORIN_PHOTO_LIBRARY", photos.c_str(), 1);
    }
    void TearDown() override {
        if (previousLibrary_) {
            ::setenv("PELORIN_PHOTO_LIBRARY", previousLibrary_->c_str(), 1);
        } else {
            ::unsetenv("PELORIN_PHOTO_LIBRARY");
        }
    }

    AppLaunch::Options options(std::vector<std::string> arguments) {
        return AppLaunch::Options{
            .arguments = std::move(arguments),
            .environment = [vars = variables](const char* name) -> std::optional<std::string> {
                const auto found = vars.find(name);
                if (found == vars.end()) return std::nullopt;
                return found->second;
            },
            .spaceProvider = std::make_shared<RoomyVolumes>(),
        };
    }
    std::filesystem::path userAppFolder() const { return home / "data" / "Pelorin Photos"; }
    std::filesystem::path userSettings() const { return home / "config" / "Pelorin Photos" / "settings.json"; }

private:
    std::optional<std::string> previousLibrary_;
};

} // namespace pelorin::test
