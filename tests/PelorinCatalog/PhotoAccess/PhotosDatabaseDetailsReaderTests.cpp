/*
 * Writes small SQLite files laid out like a Photos database and checks how
 * PhotosDatabaseDetailsReader answers requests for items in them. Rows go in through
 * PhotoDatabaseBuilder, which is gone before a Reader opens the file. Requests carry an item id
 * and perhaps a date, and the answer is a map keyed by the id exactly as it was asked. An outcome
 * is either captured details or an unavailable value with a reason sentence, so the tests compare
 * both the values and the wording. The layout tests reuse one path and delete the file before
 * building the next case.
 */
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"

#include "PhotoAccess/PhotoDatabaseBuilder.h"
#include "TestSupport.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace pelorin;
using test::asked;
using test::kModified;
using test::PhotoDatabaseBuilder;
using test::PhotoDatabaseItem;
using test::PhotoDatabaseLayout;

namespace {

using Reader = PhotosDatabaseDetailsReader;
using Scope = PhotosDetails::LibraryScope;

// The sentence is spelled out here instead of being taken from the reader, so a change of wording
// there fails these tests. Only the subject varies, for example "titles" or "keywords".
std::string unrecognized(const std::string& subject) {
    return "This version of Photos stores " + subject + " in a way Pelorin doesn't recognize yet.";
}

class ReaderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Must stay below dir: members are initialized in declaration order, and this path is made
    // from dir.
    std::filesystem::path file = dir.path() / "Photos.sqlite";

    // The inner block ends the builder's life before the Reader opens the same file, so the two
    // don't hold it together. The Reader is built directly in the caller's variable. A test that
    // calls this repeatedly has to delete the file first.
    Reader build(const PhotoDatabaseLayout& layout, const std::vector<PhotoDatabaseItem>& items) {
        {
            PhotoDatabaseBuilder builder(file, layout);
            for (const auto& item : items) builder.add(item);
        }
        return Reader(file);
    }
};

// Splits the layout variants into those the reader can work with and those it refuses as a whole.
// A refusal names the first thing it couldn't find, and every item asked about then gets that same
// sentence.
TEST_F(ReaderTest, EachLayoutVariantIsReadOrRefusedWithItsSentence) {
    using Join = PhotoDatabaseLayout::JoinTable;
    struct Case {
        const char* name;
        std::function<void(PhotoDatabaseLayout&)> change;
        // Empty when the layout is readable; otherwise the exact text expected from
        // schemaProblem() and as each item's reason.
        std::optional<std::string> problem;
    };
    const Join good{"Z_1KEYWORDS", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", std::nullopt};
    const std::vector<Case> cases = {
        {"first-choice names", [](auto&) {}, std::nullopt},
        {"generic item table",
         [](auto& l) {
             // Both names change together because the attributes table's link column is named
             // after the item table it points to.
             l.assetTable = "ZGENERICASSET";
             l.attributesLink = "ZGENERICASSET";
         },
         std::nullopt},
        {"no item table", [](auto& l) { l.assetTable = ""; }, unrecognized("its items")},
        {"no modification date", [](auto& l) { l.assetHasModificationDate = false; }, unrecognized("item identifiers")},
        {"attributes without item link", [](auto& l) { l.attributesLink = ""; }, unrecognized("titles")},
        {"no description table", [](auto& l) { l.descriptionTable = false; }, unrecognized("captions")},
        {"no keyword join", [](auto& l) { l.keywordJoins.clear(); }, unrecognized("keywords")},
        {"only an ambiguous join",
         [&](auto& l) { l.keywordJoins = {Join{"Z_1KEYWORDS", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", "Z_40KEYWORDS"}}; },
         unrecognized("keywords")},
        {"ambiguous join, then a usable one",
         [&](auto& l) {
             // The first join has two columns ending in KEYWORDS, so nothing says which one holds
             // the keyword. The reader has to pass over it and go on to the second, which has just
             // one. Stopping at the first candidate would give the refusal of the previous case.
             l.keywordJoins = {Join{"Z_1KEYWORDS", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", "Z_40KEYWORDS"},
                               Join{"Z_2KEYWORDS", "Z_2ASSETATTRIBUTES", "Z_39KEYWORDS", std::nullopt}};
         },
         std::nullopt},
        {"join table name that injects SQL",
         [&](auto& l) {
             // This name starts with Z_1 and ends with KEYWORDS, so a check of its two ends alone
             // would accept it. The whole name has to match before it can go into a statement, and
             // a join that fails counts as no join.
             l.keywordJoins = {
                 Join{"Z_1 j; DROP TABLE ZASSET; --KEYWORDS", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", std::nullopt}};
         },
         unrecognized("keywords")},
        {"lower-case join table name",
         [&](auto& l) { l.keywordJoins = {Join{"z_1keywords", "Z_1ASSETATTRIBUTES", "Z_38KEYWORDS", std::nullopt}}; },
         unrecognized("keywords")},
        {"join column that injects SQL",
         [&](auto& l) {
             // The same rule for a column: it ends in ASSETATTRIBUTES as a usable one does, but
             // the text before that is not part of a plain name. Checking the table name alone
             // would let this case through.
             l.keywordJoins = {
                 Join{"Z_1KEYWORDS", "Z_PK) OR 1=1 --ASSETATTRIBUTES", "Z_38KEYWORDS", std::nullopt}};
         },
         unrecognized("keywords")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the previous layout has to go first. On the first pass
        // there is no file, and remove() then just returns false.
        std::filesystem::remove(file);
        PhotoDatabaseLayout layout;
        c.change(layout);
        std::vector<PhotoDatabaseItem> items;
        // Without an item table there is nowhere to insert a row, so that case runs on a database
        // with no items.
        if (!layout.assetTable.empty())
            items.push_back({.uuid = "AAA", .modified = kModified, .title = "Title", .keywords = {"k"}});
        Reader reader = build(layout, items);
        EXPECT_EQ(reader.schemaProblem(), c.problem);
        // The same id is asked twice on purpose: the answer is keyed by id, so it holds one entry.
        const auto answer = reader.details(asked({"AAA/L0/001", "AAA/L0/001"}));
        ASSERT_EQ(answer.size(), 1u);
        const PhotosDetails& d = answer.at("AAA/L0/001");
        if (c.problem) {
            EXPECT_EQ(d, PhotosDetails::unavailable(*c.problem, "PhotosDatabaseSnapshot"));
        } else {
            EXPECT_TRUE(d.isCaptured());
            EXPECT_EQ(d.title, "Title");
            EXPECT_EQ(d.keywords, std::vector<std::string>{"k"});
        }
    }
}

// Follows one full row through the clean-up of its values, and a second row for the shared scope.
// The raw input holds blanks, repeats and nulls, so each expectation below shows a rule and not a
// plain copy of the column.
TEST_F(ReaderTest, CapturedDetailsCarryTheRowsValuesCleanedUp) {
    Reader reader = build(PhotoDatabaseLayout{},
                          {{.uuid = "abc",
                            .modified = kModified,
                            .title = "",
                            .caption = "At the lake",
                            .keywords = {"beach", "Alps", "beach", ""},
                            .faces = {{"   ", "Ann"}, {"Bob Stone", "Bob"}, {"Bob Stone", "Bob"}, {"Bob Stone", "Bob"},
                                      {std::nullopt, std::nullopt}},
                            .scopes = {0, std::nullopt},
                            .timeZoneName = "Europe/Berlin",
                            .timeZoneOffset = 3600},
                           {.uuid = "SHARED", .modified = kModified, .scopes = {std::nullopt, 2}}});
    const auto answer = reader.details(asked({"abc/L0/001", "ABC", "SHARED/L0/001"}));
    ASSERT_EQ(answer.size(), 3u);
    const PhotosDetails& d = answer.at("abc/L0/001");
    EXPECT_EQ(d, answer.at("ABC")) << "the identifier is compared upper-cased";
    EXPECT_TRUE(d.isCaptured());
    EXPECT_EQ(d.source, "PhotosDatabaseSnapshot");
    EXPECT_FALSE(d.title) << "an empty title counts as none";
    EXPECT_EQ(d.caption, "At the lake");
    // From "beach", "Alps", "beach" and "" the empty entry and the repeat are dropped, and the
    // rest comes back sorted.
    EXPECT_EQ(d.keywords, (std::vector<std::string>{"Alps", "beach"}));
    // The pair with a blank first name falls back to its second, "Ann". Three faces of "Bob Stone"
    // give one entry, and the face with no names at all adds nobody.
    EXPECT_EQ(d.people, (std::vector<std::string>{"Ann", "Bob Stone"}));
    EXPECT_TRUE(d.peopleCaptured);
    EXPECT_EQ(d.timeZoneName, "Europe/Berlin");
    EXPECT_EQ(d.timeZoneOffsetSeconds, 3600);
    EXPECT_EQ(d.libraryScope, Scope::personal);
    EXPECT_EQ(d.observedModificationDate, Date(kModified));
    // This row has null in the first scope column and 2 in the second, while the row above has 0
    // and null. The two columns are therefore read together to choose between shared and personal.
    EXPECT_EQ(answer.at("SHARED/L0/001").libraryScope, Scope::sharedLibrary);
}

// Sets the three kinds of row (complete, with two attributes rows, with none) and an absent item
// against requests with and without a date. A date can turn an answer into the stale one, even
// where a more specific reason exists.
TEST_F(ReaderTest, ItemOutcomesFollowTheCopysRowsAndDates) {
    test::TempDir other;
    {
        PhotoDatabaseBuilder builder(file, PhotoDatabaseLayout{});
        builder.add({.uuid = "FRESH", .modified = kModified, .title = "t"});
        builder.add({.uuid = "TWICE", .modified = kModified});
        builder.addDuplicateAttributes("TWICE");
        builder.add({.uuid = "BARE", .modified = kModified, .attributesRow = false});
    }
    Reader reader(file);
    const auto d = [](double seconds) { return std::optional<Date>(Date(seconds)); };
    const std::string source = "PhotosDatabaseSnapshot";
    // A stale answer for a complete row still reports the date found in the copy. For the items
    // with two or no attributes rows the stale answer carries no date, hence the second value.
    auto stale = PhotosDetails::unavailable(std::string(Reader::staleReason), source);
    stale.observedModificationDate = Date(kModified);
    auto staleWithoutDate = PhotosDetails::unavailable(std::string(Reader::staleReason), source);
    struct Case {
        const char* name;
        PhotosDetailsRequest item;
        std::optional<PhotosDetails> expected; // nothing: captured
    };
    // A requested date may be up to and including one second newer than the row's: + 1.0 is
    // captured, + 1.001 is stale. An older date doesn't matter. For TWICE and BARE any date given
    // here yields the stale sentence, even one equal to the row's, and their own sentences appear
    // only without a date.
    const std::vector<Case> cases = {
        {"no date given", {"FRESH/L0/001", std::nullopt}, std::nullopt},
        {"equal date", {"FRESH/L0/001", d(kModified)}, std::nullopt},
        {"one second newer", {"FRESH/L0/001", d(kModified + 1.0)}, std::nullopt},
        {"one second older", {"FRESH/L0/001", d(kModified - 1.0)}, std::nullopt},
        {"just over a second newer", {"FRESH/L0/001", d(kModified + 1.001)}, stale},
        {"not in the copy", {"NEW/L0/001", std::nullopt}, PhotosDetails::unavailable(std::string(Reader::notFoundReason), source)},
        {"listed twice", {"TWICE/L0/001", std::nullopt},
         PhotosDetails::unavailable("Photos' database lists this item more than once.", source)},
        {"listed twice, with a date", {"TWICE/L0/001", d(kModified)}, staleWithoutDate},
        {"no attributes row", {"BARE/L0/001", std::nullopt},
         PhotosDetails::unavailable("Photos' database has no details record for this item.", source)},
        {"no attributes row, with a date", {"BARE/L0/001", d(kModified)}, staleWithoutDate},
    };
    for (const Case& c : cases) {
        const auto answer = reader.details({c.item});
        ASSERT_EQ(answer.size(), 1u) << c.name;
        // Looked up by the id as asked, suffix included, although the row is found by the part
        // before the slash.
        const PhotosDetails& got = answer.at(c.item.id);
        if (c.expected) {
            EXPECT_EQ(got, *c.expected) << c.name;
        } else {
            EXPECT_TRUE(got.isCaptured()) << c.name;
            EXPECT_EQ(got.title, "t") << c.name;
        }
    }
}

// A reader remembers rows between calls, and that memory must not show in its answers. Each answer
// from the long-lived reader is compared with that of a new one that has seen nothing else.
TEST_F(ReaderTest, AnItemAskedAboutAgainIsAnsweredAsOnItsFirstLookUpWhateverWasAskedBefore) {
    {
        PhotoDatabaseBuilder builder(file, PhotoDatabaseLayout{});
        builder.add({.uuid = "FRESH", .modified = kModified, .title = "t", .keywords = {"k"}, .faces = {{"Ann", {}}}});
        builder.add({.uuid = "TWICE", .modified = kModified});
        builder.addDuplicateAttributes("TWICE");
        builder.add({.uuid = "BARE", .modified = kModified, .attributesRow = false});
    }
    const auto d = [](double seconds) { return std::optional<Date>(Date(seconds)); };
    // A month's items asked together, then each alone as it is copied, with
    // the date the library gives now.
    const std::vector<PhotosDetailsRequest> singles = {
        {"FRESH/L0/001", std::nullopt},    {"FRESH/L0/001", d(kModified)},   {"fresh/L0/002", d(kModified - 1)},
        {"FRESH/L0/001", d(kModified + 5)}, {"TWICE/L0/001", std::nullopt},   {"TWICE/L0/001", d(kModified)},
        {"BARE/L0/001", std::nullopt},     {"BARE/L0/001", d(kModified + 5)}, {"NEW/L0/001", std::nullopt},
        {"NEW/L0/001", d(kModified)},
    };
    // Opens a new Reader for each call, so nothing remembered can influence the reference answer.
    const auto firstLookUp = [&](const PhotosDetailsRequest& item) { return Reader(file).details({item}); };
    Reader reader(file);
    const auto month = reader.details(asked({"FRESH/L0/001", "TWICE/L0/001", "BARE/L0/001", "NEW/L0/001", "FRESH/L0/001"}));
    // Five requests, but FRESH is listed twice with the same id, so four entries.
    ASSERT_EQ(month.size(), 4u);
    EXPECT_EQ(month.at("FRESH/L0/001"), firstLookUp({"FRESH/L0/001", std::nullopt}).at("FRESH/L0/001"));
    // The first round runs on what the month's look-up left behind, the second after the large
    // request below has pushed the reader past its limit.
    for (int round = 0; round < 2; ++round) {
        for (const auto& item : singles)
            EXPECT_EQ(reader.details({item}), firstLookUp(item)) << item.id << " round " << round;
        // More items than the reader keeps, asked at once: it starts its
        // memory afresh partway and still answers each of them.
        std::vector<PhotosDetailsRequest> many;
        // The bound is inclusive, so this adds rowsKept + 51 absent items, enough to pass the
        // limit within one call.
        for (std::size_t i = 0; i <= Reader::rowsKept + 50; ++i)
            many.push_back({"ABSENT-" + std::to_string(i) + "/L0/001", std::nullopt});
        // These two requests share one row but differ in date. The first must be stale and the
        // second captured, so freshness is decided per request and not once per row.
        many.push_back({"FRESH/L0/001", d(kModified + 5)});
        many.push_back({"FRESH/L0/003", d(kModified)});
        const auto answer = reader.details(many);
        ASSERT_EQ(answer.size(), many.size());
        EXPECT_EQ(answer.at("ABSENT-0/L0/001").reason, Reader::notFoundReason);
        EXPECT_EQ(answer.at("FRESH/L0/001").reason, Reader::staleReason);
        EXPECT_EQ(answer.at("FRESH/L0/003"), firstLookUp({"FRESH/L0/003", d(kModified)}).at("FRESH/L0/003"));
        EXPECT_TRUE(answer.at("FRESH/L0/003").isCaptured());
    }
}

// People and library scope are optional: a database without their tables is still readable, and
// the answer says what could not be known. The face has two names, "Ann" and "Annie", so the
// result shows which name column was used.
TEST_F(ReaderTest, PeopleAndScopeFollowTheTablesPresent) {
    struct Case {
        const char* name;
        std::function<void(PhotoDatabaseLayout&)> change;
        bool peopleCaptured;
        std::vector<std::string> people;
        Scope scope;
    };
    const std::vector<Case> cases = {
        {"all tables", [](auto&) {}, true, {"Ann"}, Scope::personal},
        {"older face column names",
         [](auto& l) {
             l.faceAsset = "ZASSET";
             l.facePerson = "ZPERSON";
         },
         true, {"Ann"}, Scope::personal},
        {"display name only", [](auto& l) { l.personNames = {"ZDISPLAYNAME"}; }, true, {"Annie"}, Scope::personal},
        {"no face table", [](auto& l) { l.faceAsset = ""; }, false, {}, Scope::personal},
        {"no person name column", [](auto& l) { l.personNames.clear(); }, false, {}, Scope::personal},
        {"no scope columns, share table", [](auto& l) { l.scopeColumns.clear(); }, true, {"Ann"}, Scope::unknown},
        {"no scope columns, library scope table",
         [](auto& l) {
             // With no scope columns but a table showing that the library knows about sharing, the
             // scope can't be told and is unknown. The last case removes that table too, and then
             // the items count as personal.
             l.scopeColumns.clear();
             l.scopeFeatureTable = "ZLIBRARYSCOPE";
         },
         true, {"Ann"}, Scope::unknown},
        {"no scope at all",
         [](auto& l) {
             l.scopeColumns.clear();
             l.scopeFeatureTable = "";
         },
         true, {"Ann"}, Scope::personal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        PhotoDatabaseLayout layout;
        c.change(layout);
        Reader reader = build(layout, {{.uuid = "A", .modified = kModified, .faces = {{"Ann", "Annie"}}},
                                       {.uuid = "NOBODY", .modified = kModified}});
        // Missing face or scope tables must not become a schema problem, unlike the missing tables
        // for items, titles, captions and keywords.
        ASSERT_EQ(reader.schemaProblem(), std::nullopt);
        const auto answer = reader.details(asked({"A", "NOBODY"}));
        EXPECT_EQ(answer.at("A").peopleCaptured, c.peopleCaptured);
        EXPECT_EQ(answer.at("A").people, c.people);
        EXPECT_EQ(answer.at("A").libraryScope, c.scope);
        EXPECT_TRUE(answer.at("NOBODY").people.empty());
        // The flag depends on the tables and not on the item. With it set, an empty list means
        // that no one was found; without it, that people could not be read.
        EXPECT_EQ(answer.at("NOBODY").peopleCaptured, c.peopleCaptured);
    }
}

TEST_F(ReaderTest, ManyItemsAreReadInBatchesAndAnEmptyListReadsNothing) {
    std::vector<PhotoDatabaseItem> items;
    std::vector<PhotosDetailsRequest> requests;
    for (int i = 0; i < 401; ++i) {
        const std::string uuid = "ITEM-" + std::to_string(i);
        // Neighbouring items get different keywords in a cycle of three, so values landing on the
        // wrong item would show. ITEM-399 has k0 and ITEM-400 has k1, because 400 % 3 is 1.
        items.push_back({.uuid = uuid, .modified = kModified, .keywords = {"k" + std::to_string(i % 3)}});
        requests.push_back({uuid + "/L0/001", Date(kModified)});
    }
    Reader reader = build(PhotoDatabaseLayout{}, items);
    const auto answer = reader.details(requests);
    ASSERT_EQ(answer.size(), 401u);
    for (const auto& r : requests) ASSERT_TRUE(answer.at(r.id).isCaptured()) << r.id;
    EXPECT_EQ(answer.at("ITEM-400/L0/001").keywords, std::vector<std::string>{"k1"});

    std::filesystem::remove(file);
    EXPECT_TRUE(reader.details({}).empty()) << "the reader must not touch the file for an empty list";
}

TEST_F(ReaderTest, AFileThatIsNoDatabaseFindsNoItemsAndAMissingOneCannotBeOpened) {
    // Each failing probe counts as a missing table.
    std::ofstream(file) << std::string(4096, 'x');
    // SQLite doesn't read a file's content on opening, so construction succeeds here and the first
    // query fails. The item table then seems absent, which gives the same sentence as a database
    // without one. A path with no file throws at construction.
    Reader reader(file);
    EXPECT_EQ(reader.schemaProblem(), unrecognized("its items"));
    EXPECT_THROW(Reader(dir.path() / "missing.sqlite"), SQLiteError);
}

// Everything from the first slash on is dropped. An id without a slash is used whole, and one that
// starts with a slash gives an empty string instead of an error.
TEST(PhotosDatabaseDetailsReaderIdentifiers, TheUUIDIsTheUpperCasedTextBeforeTheFirstSlash) {
    EXPECT_EQ(Reader::uuid("abc/L0/001"), "ABC");
    EXPECT_EQ(Reader::uuid("ABC"), "ABC");
    EXPECT_EQ(Reader::uuid("/L0/001"), "");
    EXPECT_EQ(Reader::uuid("a-b/c/d"), "A-B");
}

} // namespace
