/*
 * Checks that one app folder admits one running launch, and that the app's folders follow the
 * environment. The lock test lets a child process hold the folder, tries to take it from this
 * process, and takes it again once the child has ended. The folder test passes its own variable
 * lookup, so the real environment of the machine plays no part in the results.
 */
#include "App/Services/InstanceLock.h"

#include "App/Services/AppFolders.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

TEST(InstanceLock, ASecondLaunchOnTheSameAppFolderIsRefused) {
    test::TempDir dir;
    const fs::path appFolder = dir.path() / "share" / "Pelorin Photos";
    FileSystem& files = test::systemFiles();

    // The first launch is another process, as it is for the user.
    test::ChildHolding first([&] {
        // Static, so the lock outlives this lambda and is held until the child process ends; a
        // plain local would give it up on return.
        static auto held = InstanceLock::acquire(files, appFolder);
        return true;
    });

    std::string refusal;
    try {
        // The result is dropped on purpose: if the lock were wrongly granted, `refusal` would stay
        // empty and the comparison below would fail.
        InstanceLock::acquire(files, appFolder);
    } catch (const AnotherInstanceError& error) {
        refusal = error.sentence();
    }
    // A refusal is turned into false here instead of leaving the test, so the child is still ended
    // in order. The lock itself is a temporary, given up before the lambda returns.
    const bool otherFolderFree = [&] {
        try {
            InstanceLock::acquire(files, dir.path() / "test-mode" / "Pelorin Photos");
            return true;
        } catch (const BaseError&) {
            return false;
        }
    }();
    // Ends the child before the checks, since a failing ASSERT leaves the test at once, and
    // because the last acquire needs the folder free.
    first.end();

    ASSERT_TRUE(first.holds()) << "the first launch holds the app folder it made";
    EXPECT_EQ(refusal, "Pelorin Photos is already running. Switch to the open window, or quit it before "
                       "starting another copy.");
    EXPECT_TRUE(otherFolderFree) << "a launch with its own app folder runs beside it";
    const auto after = InstanceLock::acquire(files, appFolder);
    EXPECT_EQ(after.appFolder(), appFolder) << "the first launch's end frees the folder";
}

TEST(AppFolders, FollowTheXdgVariablesWithTheirDefaults) {
    using Environment = std::map<std::string, std::string>;
    const struct {
        const char* what;
        Environment environment;
        const char* appFolder;
        const char* settingsFile;
    } cases[] = {
        {"defaults under HOME", {{"HOME", "/home/u"}}, "/home/u/.local/share/Pelorin Photos",
         "/home/u/.config/Pelorin Photos/settings.json"},
        {"XDG variables win",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d/Pelorin Photos",
         "/c/Pelorin Photos/settings.json"},
        {"relative or empty XDG variables are ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}},
         "/home/u/.local/share/Pelorin Photos", "/home/u/.config/Pelorin Photos/settings.json"},
        {"XDG variables need no HOME", {{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d/Pelorin Photos",
         "/c/Pelorin Photos/settings.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps unset apart from set but empty: in the third case XDG_CONFIG_HOME gives an empty
        // text, not nullopt, and must still lead to the default under HOME.
        const EnvironmentLookup lookup = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(AppFolders::appFolder(lookup), fs::path(c.appFolder));
        EXPECT_EQ(AppFolders::settingsFile(lookup), fs::path(c.settingsFile));
    }
    // With neither XDG variable set the path has to come from HOME, and a relative HOME is an
    // error; it isn't resolved against the working directory.
    const EnvironmentLookup relativeHome = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return "home";
        return std::nullopt;
    };
    EXPECT_THROW(AppFolders::appFolder(relativeHome), HomeFolderError);
}

} // namespace
