/*
 * Tests a settings store that keeps typed values in one JSON file. The store loads the file when
 * it is opened, answers from memory, and writes the whole set again on a change, ending with a
 * rename so that a failed write leaves the old file intact. The tests check the result in the raw
 * JSON or through a second store on the same path. A wrapper around the real file system makes a
 * chosen call fail or counts the renames.
 */
#include "Platform/Settings/SettingsStore.h"

#include "FaultInjectingFileSystem.h"
#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pelorin;
using Call = test::FaultInjectingFileSystem::Call;

namespace {

// Gives each test a fresh folder and a settings path two levels below it that does not exist yet,
// so the store has to make the folders itself. Members are initialized in the order they are
// declared, so dir must stay above file, which is built from it.
class SettingsStoreTest : public ::testing::Test {
protected:
    std::string fileText() const {
        std::ifstream in(file);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // Throws when the text is not JSON. That includes a missing file, which fileText returns as
    // empty text.
    nlohmann::json fileJson() const { return nlohmann::json::parse(fileText()); }
    // Makes the folders first, because an ofstream creates a file but no folders and would fail
    // silently. The stream is a temporary, so the text is written out and the file closed when the
    // statement ends.
    void writeFileText(const std::string& text) const {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // Lists hidden names too, so a leftover temporary file would show up. The order is
    // unspecified, which is harmless while callers expect a single entry.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
        return names;
    }

    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    IdentifierSource& ids = test::systemIdentifiers();
    fs::path file = dir.path() / "config" / "Pelorin Photos" / "settings.json";
};

TEST_F(SettingsStoreTest, ValuesKeepTheirTypeAcrossReopening) {
    {
        // The scope ends this store before the next one opens, so the values read later can come
        // only from the file.
        SettingsStore store(files, ids, file);
        EXPECT_FALSE(fs::exists(file.parent_path())) << "opening must not create anything";
        store.setBoolean("flag", false);
        store.setInteger("count", -42);
        store.setNumber("size", 160.5);
        store.setText("name", "Ünïcode \"quoted\"");
    }
    const nlohmann::json stored = fileJson();
    EXPECT_TRUE(stored["flag"].is_boolean());
    EXPECT_TRUE(stored["count"].is_number_integer());
    EXPECT_TRUE(stored["name"].is_string());

    SettingsStore reopened(files, ids, file);
    // The result is an optional, so this tells a stored false from an absent value, which would
    // not compare equal.
    EXPECT_EQ(reopened.boolean("flag"), false);
    EXPECT_EQ(reopened.integer("count"), -42);
    EXPECT_EQ(reopened.number("size"), 160.5);
    EXPECT_EQ(reopened.text("name"), "Ünïcode \"quoted\"");
    // Asked for another type, each reads as absent.
    EXPECT_EQ(reopened.text("flag"), std::nullopt);
    EXPECT_EQ(reopened.integer("flag"), std::nullopt);
    EXPECT_EQ(reopened.boolean("count"), std::nullopt);
    EXPECT_EQ(reopened.boolean("name"), std::nullopt);
    EXPECT_EQ(reopened.integer("name"), std::nullopt);
    EXPECT_EQ(reopened.boolean("missing"), std::nullopt);
}

TEST_F(SettingsStoreTest, ReadsOnlyTheAskedTypeFromAFileWrittenByHand) {
    writeFileText(R"({"textFalse": "false", "one": 1, "textNumber": "16", "fraction": 20.9,
                      "negativeFraction": -3.7, "huge": 1e300, "bigUnsigned": 18446744073709551615,
                      "null": null, "list": [true]})");
    SettingsStore store(files, ids, file);
    EXPECT_EQ(store.boolean("textFalse"), std::nullopt) << "a Boolean stored as text is not a Boolean";
    EXPECT_EQ(store.boolean("one"), std::nullopt);
    EXPECT_EQ(store.integer("textNumber"), std::nullopt);
    // Fractions are cut toward zero, not rounded: 20.9 gives 20 and -3.7 gives -3.
    EXPECT_EQ(store.integer("fraction"), 20);
    EXPECT_EQ(store.integer("negativeFraction"), -3);
    // Values too large for 64 signed bits stop at the maximum. A plain cast of 1e300 would be
    // undefined, and 18446744073709551615 would turn into -1.
    EXPECT_EQ(store.integer("huge"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(store.integer("bigUnsigned"), std::numeric_limits<std::int64_t>::max());
    // An integer can be read as a number, although the same 1 is not accepted as a Boolean above.
    EXPECT_EQ(store.number("one"), 1.0);
    EXPECT_EQ(store.boolean("null"), std::nullopt);
    EXPECT_EQ(store.text("null"), std::nullopt);
    EXPECT_EQ(store.boolean("list"), std::nullopt);
    // A null counts as present, even though the typed reads above find no value in it.
    EXPECT_TRUE(store.contains("null"));
}

TEST_F(SettingsStoreTest, FirstWriteMakesAPrivateFolderAndFile) {
    SettingsStore store(files, ids, file);
    store.setBoolean("flag", true);
    struct stat folderStatus {}, fileStatus {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &folderStatus), 0);
    ASSERT_EQ(::stat(file.c_str(), &fileStatus), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the modes
    // must match exactly: access for the owner and nobody else.
    EXPECT_EQ(folderStatus.st_mode & 07777, 0700u);
    EXPECT_EQ(fileStatus.st_mode & 07777, 0600u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStoreTest, FileThatIsNoObjectOpensEmptyAndTheNextWriteReplacesIt) {
    // This is a well-formed object, but its text alone fills the size limit and the JSON around it
    // goes past it. Only the size can be the reason to reject it.
    const std::string oversized = R"({"big": ")" + std::string(SettingsStore::kMaximumFileBytes, 'x') + R"("})";
    for (const std::string& content : {std::string(R"({"flag": tr)"), std::string("[true]"),
                                       std::string(R"("text")"), std::string(), oversized}) {
        // Names the failing content in messages, cut to 20 characters because the oversized one
        // would flood them.
        SCOPED_TRACE(content.substr(0, 20));
        writeFileText(content);
        SettingsStore store(files, ids, file);
        EXPECT_FALSE(store.contains("flag"));
        EXPECT_FALSE(store.contains("big"));
        store.setBoolean("flag", true);
        EXPECT_EQ(fileJson(), nlohmann::json({{"flag", true}}));
    }
}

TEST_F(SettingsStoreTest, AReadFailureOtherThanAMissingFileIsThrown) {
    writeFileText(R"({"flag": true})");
    test::FaultInjectingFileSystem faulty(files);
    // If this error were treated like a missing file, the store would open empty and its next
    // write would replace settings that are still on the drive.
    faulty.failCall(Call::read, 1, EIO);
    EXPECT_THROW(SettingsStore(faulty, ids, file), FileSystemError);
}

TEST_F(SettingsStoreTest, FailedWriteLeavesTheOldFileAndTheNextWriteCarriesTheValue) {
    test::FaultInjectingFileSystem faulty(files);
    SettingsStore store(faulty, ids, file);
    store.setBoolean("first", true);
    const std::string before = fileText();

    // The 1 means the next rename from here on, as the write of first has already made one.
    faulty.failCall(Call::rename, 1, ENOSPC);
    try {
        store.setBoolean("second", false);
        FAIL() << "the failed rename must be thrown";
    } catch (const FileSystemError& error) {
        EXPECT_TRUE(error.isDriveFull());
    }
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(store.boolean("second"), false) << "the value stays in memory";
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"}) << "no temporary file is left";

    // A write puts out everything held in memory, so saving third also saves second, which the
    // failed write left out of the file.
    store.setInteger("third", 3);
    EXPECT_EQ(fileJson(), nlohmann::json({{"first", true}, {"second", false}, {"third", 3}}));
}

TEST_F(SettingsStoreTest, SeveralValuesAndRemovalsEachTakeOneWrite) {
    test::FaultInjectingFileSystem faulty(files);
    SettingsStore store(faulty, ids, file);
    store.setText("gone", "soon");
    // Forgets the rename made by setText, so the counts below start from zero.
    faulty.resetCounts();
    store.setAll({{"flag", true}, {"count", std::int64_t{7}}, {"size", 1.5}, {"name", std::string("n")}});
    // One rename stands for one finished write, so four values set together cost a single one.
    EXPECT_EQ(faulty.callCount(Call::rename), 1);
    store.remove("gone");
    store.remove("never there");
    EXPECT_EQ(faulty.callCount(Call::rename), 3) << "a removal writes even when nothing was removed";
    EXPECT_EQ(fileJson(), nlohmann::json({{"flag", true}, {"count", 7}, {"size", 1.5}, {"name", "n"}}));
}

TEST_F(SettingsStoreTest, NumbersJsonCannotHoldAreRefusedBeforeAnythingChanges) {
    SettingsStore store(files, ids, file);
    store.setNumber("size", 2.0);
    // The JSON library would write NaN or infinity as null, and the number would then be gone
    // after reopening.
    EXPECT_THROW(store.setNumber("size", std::nan("")), std::invalid_argument);
    // The whole set is checked before any of it is stored: flag is valid by itself, yet it must
    // not be kept when size is refused.
    EXPECT_THROW(store.setAll({{"flag", true}, {"size", std::numeric_limits<double>::infinity()}}),
                 std::invalid_argument);
    EXPECT_EQ(store.number("size"), 2.0);
    EXPECT_FALSE(store.contains("flag"));
}

TEST_F(SettingsStoreTest, ThrowAwayStoresAreFreshSeparateFolders) {
    SettingsStore user(files, ids, file);
    user.setBoolean("flag", true);
    const fs::path temporary = dir.path() / "tmp";
    // makeThrowAway makes its own folder but not the parent, so the parent has to exist first.
    fs::create_directory(temporary);

    // Both calls pass the same prefix, so the folder names can differ only in what is added after
    // it.
    auto first = SettingsStore::makeThrowAway(files, ids, temporary, "suite.");
    auto second = SettingsStore::makeThrowAway(files, ids, temporary, "suite.");
    EXPECT_NE(first->file().parent_path(), second->file().parent_path());
    EXPECT_EQ(first->file().parent_path().parent_path(), temporary);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with the prefix.
    EXPECT_EQ(first->file().parent_path().filename().string().rfind("suite.", 0), 0u);
    EXPECT_EQ(first->file().filename(), "settings.json");
    EXPECT_FALSE(first->contains("flag")) << "a throw-away store never sees the user's settings";

    first->setBoolean("other", true);
    EXPECT_FALSE(second->contains("other"));
    // Opens the throw-away file anew, to show that what is on the drive, and not just in memory,
    // is kept apart from the user's settings.
    EXPECT_FALSE(SettingsStore(files, ids, first->file()).boolean("flag").has_value());
    EXPECT_EQ(SettingsStore(files, ids, first->file()).boolean("other"), true);
    EXPECT_FALSE(user.contains("other"));
}

TEST_F(SettingsStoreTest, ThrowAwayStoreFailsWhenItsFolderCannotBeMade) {
    EXPECT_THROW(SettingsStore::makeThrowAway(files, ids, dir.path() / "missing", "suite."), FileSystemError);
}

} // namespace
