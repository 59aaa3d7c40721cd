/*
 * Checks how settings are read from a JSON file, given defaults and limits, and written back. Each
 * test puts a JSON object into a temporary file, opens a SettingsStore on it and hands that store
 * to the function under test. The rule running through the reading tests is that a value of the
 * wrong JSON type is not converted but treated as if it were absent. The disk floor and the server
 * ID have functions of their own beside the AppSettings structure, and the tests that write also
 * open a second store to prove that the value reached the file.
 */
#include "App/Model/AppSettings.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    /// A store whose file holds `content` (a JSON object), as a user's
    /// earlier launch or a hand edit left it.
    std::unique_ptr<SettingsStore> storeHolding(const nlohmann::json& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the store opens the file. Every call replaces the whole content, which lets a
        // loop reuse one path for all its cases.
        std::ofstream(file) << content.dump();
        return std::make_unique<SettingsStore>(test::systemFiles(), test::systemIdentifiers(), file);
    }

    test::TempDir dir;
    // Must stay below dir: members are initialised in the order of their declaration, and this
    // initialiser calls dir.path().
    fs::path file = dir.path() / "settings.json";
};

AppSettings defaults() { return AppSettings{}; }

TEST_F(AppSettingsTest, StartUpReadsEachKeyWithItsTypeAndDefault) {
    struct Case {
        const char* what;
        nlohmann::json stored;
        std::function<void(AppSettings&)> expectedChange; ///< applied to the defaults
    };
    // Each case states only how the result differs from the defaults, so an empty change means
    // that the stored values are all ignored.
    const Case cases[] = {
        {"an empty store", nlohmann::json::object(), [](AppSettings&) {}},
        {"every key stored with its type",
         {{"sourcePhotosLibraryPath", "/p/Photos Library"}, {"llmEnabled", true}, {"llmProvider", "lmStudio"},
          {"llmBaseURL", "http://host:1/v1"}, {"llmModel", "m"}, {"lookUpPlaces", true},
          {"serveToPhone", true}, {"autoBackup", false}, {"destination", "/backup"}},
         [](AppSettings& s) {
             s.sourcePhotosLibraryPath = "/p/Photos Library";
             s.llmEnabled = true;
             s.llmProvider = LLMProvider::lmStudio;
             s.llmBaseURL = "http://host:1/v1";
             s.llmModel = "m";
             s.lookUpPlaces = s.serveToPhone = true;
             s.autoBackup = false;
             s.destination = "/backup";
         }},
        {"Booleans stored as text read as their defaults",
         {{"autoBackup", "false"}, {"lookUpPlaces", "true"}, {"serveToPhone", "true"}, {"llmEnabled", "true"}},
         [](AppSettings&) {}},
        {"Booleans stored as numbers read as their defaults",
         {{"autoBackup", 0}, {"lookUpPlaces", 1}, {"serveToPhone", 1}, {"llmEnabled", 1}}, [](AppSettings&) {}},
        {"texts stored as other types read as absent or default",
         {{"sourcePhotosLibraryPath", 3}, {"llmBaseURL", false}, {"llmModel", nullptr}, {"destination", true}},
         [](AppSettings&) {}},
        {"the provider in other letter case is ollama", {{"llmProvider", "LMSTUDIO"}}, [](AppSettings&) {}},
        {"an empty provider is ollama", {{"llmProvider", ""}}, [](AppSettings&) {}},
        {"lmStudio without a base URL keeps the ollama default", {{"llmProvider", "lmStudio"}},
         [](AppSettings& s) { s.llmProvider = LLMProvider::lmStudio; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppSettings expected = defaults();
        c.expectedChange(expected);
        // Whole structures are compared, so a field that changes without being named in the case
        // fails too. In the last case the provider becomes lmStudio while the base URL keeps port
        // 11434, although lmStudio's own default uses 1234.
        EXPECT_EQ(AppSettings::read(*storeHolding(c.stored)), expected);
    }
    // The loop compares against defaults() and would not notice a changed default, so the literal
    // values are pinned here.
    EXPECT_EQ(defaults().llmBaseURL, "http://127.0.0.1:11434/v1");
    EXPECT_EQ(defaults().llmModel, "qwen2.5vl:7b");
    EXPECT_TRUE(defaults().autoBackup);
}

TEST_F(AppSettingsTest, SavingWritesTheSevenBehaviourSettingsWithTheirTypes) {
    // The destination is in the file beforehand and is not one of the settings saved, so it shows
    // that saving leaves other keys alone.
    auto store = storeHolding({{"destination", "/kept"}});
    AppSettings settings;
    settings.llmProvider = LLMProvider::lmStudio;
    settings.lookUpPlaces = true;
    // Set to a value that must not appear in the file: saving behaviour settings does not cover
    // the source library path.
    settings.sourcePhotosLibraryPath = "/not/written/here";
    saveBehaviourSettings(*store, settings);

    std::ifstream in(file);
    const nlohmann::json written = nlohmann::json::parse(in);
    // The entire object is compared, so an extra key fails as well as a missing one. Settings
    // still at their default, such as llmEnabled, are written out too.
    EXPECT_EQ(written, nlohmann::json({{"destination", "/kept"}, {"llmEnabled", false}, {"llmProvider", "lmStudio"},
                                       {"llmBaseURL", "http://127.0.0.1:11434/v1"}, {"llmModel", "qwen2.5vl:7b"},
                                       {"lookUpPlaces", true}, {"serveToPhone", false}, {"autoBackup", true}}));
    EXPECT_EQ(AppSettings::read(SettingsStore(test::systemFiles(), test::systemIdentifiers(), file)).llmProvider,
              LLMProvider::lmStudio);
}

TEST_F(AppSettingsTest, DiskFloorLoadsWithItsLowerBoundAndDefault) {
    // Zero, negative numbers and values that are not numbers give the default of 30; 1 to 14 are
    // raised to the lower bound of 15; larger values are kept. A fraction is cut, not rounded:
    // 20.9 gives 20.
    const struct {
        nlohmann::json stored;
        std::int64_t expected;
    } cases[] = {
        {nullptr, 30}, {-3, 30}, {0, 30}, {1, 15}, {7, 15}, {15, 15}, {16, 16}, {500, 500},
        {20.9, 20},    {"40", 30}, {true, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        nlohmann::json content = nlohmann::json::object();
        // A null in the table means that the key is left out of the file, not that a JSON null is
        // stored.
        if (!c.stored.is_null()) content["internalDiskFloorGB"] = c.stored;
        auto store = storeHolding(content);
        EXPECT_EQ(DiskFloorSetting::load(*store), c.expected);
    }
    // Assigning follows a different rule from loading: 0 and -5 are raised to 15 here, while the
    // same kind of stored value loads as 30.
    for (const auto& [assigned, kept] : {std::pair<std::int64_t, std::int64_t>{10, 15}, {0, 15}, {-5, 15},
                                         {15, 15}, {16, 16}, {200, 200}}) {
        EXPECT_EQ(DiskFloorSetting::accepted(assigned), kept) << assigned;
    }
}

TEST_F(AppSettingsTest, ServerIdIsMadeOnceAndKept) {
    auto store = storeHolding(nlohmann::json::object());
    const std::string first = readOrMakeServerID(*store, test::systemIdentifiers());
    // The pattern is a version 4 UUID in capitals: the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << first;
    EXPECT_EQ(readOrMakeServerID(*store, test::systemIdentifiers()), first);
    // A new store on the same file must give the same ID, so the first call has to save what it
    // makes and not just remember it.
    SettingsStore reopened(test::systemFiles(), test::systemIdentifiers(), file);
    EXPECT_EQ(readOrMakeServerID(reopened, test::systemIdentifiers()), first);

    auto existing = storeHolding({{"serverID", "kept as it is"}});
    // An ID already stored is returned without checking its form, even when it is no UUID.
    EXPECT_EQ(readOrMakeServerID(*existing, test::systemIdentifiers()), "kept as it is");
}

} // namespace
