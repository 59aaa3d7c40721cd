/*
 * Exercises a fixture photo source that stands in for a photo library when items are deleted,
 * looked up and restored. Deletions move items from the live state to a recently deleted set, from
 * which they can be recovered, and the chosen behaviour decides what moves and whether an error
 * follows. The source also keeps a record of deletion and restore requests, so tests can compare
 * what was asked with what happened. Each test builds a new source, and errors are compared by
 * their exact sentence.
 */
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "TestSupport.h"

#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace pelorin {
namespace {

using Behavior = FixturePhotoSource::DeleteBehavior;

// A small fixture: four dated photos, three undated, no videos.
class FixtureTarget : public ::testing::Test {
protected:
    FixtureTarget()
        : source_(test::systemFiles(), test::systemIdentifiers(), test::libraryID, dir_.path() / "media", 4, 3, 0) {}

    // Pads the number to three digits, so id(1) is FIXTURE-001/L0/001. Items 0 to 3 are the dated
    // photos and 4 to 6 the undated ones.
    static std::string id(int i) {
        char text[32];
        std::snprintf(text, sizeof text, "FIXTURE-%03d/L0/001", i);
        return text;
    }
    // Returns the ids that liveState reports. Unknown and moved items are left out of its answer
    // instead of raising an error.
    std::set<std::string> present(const std::vector<std::string>& ids) {
        std::set<std::string> out;
        for (const auto& [id, state] : source_.liveState(ids)) out.insert(id);
        return out;
    }
    // Turns an error into its sentence, so success and failure can be compared in one table. Only
    // NativeStorageError is caught; another exception escapes and fails the test.
    static std::string sentenceOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e.code(), NativeStorageError::Code::sourceUnavailable);
            return e.payload();
        }
        return "(no error)";
    }

    // Declared before the source because the source's media folder lies inside it. Members are
    // destroyed in reverse order, so the folder also outlives the source.
    test::TempDir dir_;
    FixturePhotoSource source_;
};

TEST_F(FixtureTarget, EachDeleteBehaviourMovesWhatItSays) {
    struct Case {
        const char* what;
        Behavior behavior;
        std::string sentence;
        std::set<std::string> moved;
    };
    // Holds an unknown id and repeats id(1), so the request has five entries although at most
    // three items can move.
    const std::vector<std::string> asked{id(0), id(1), id(2), "FIXTURE-999/L0/001", id(1)};
    // An error does not mean that nothing moved: userCancels leaves all items in place, while
    // failAfterDeleting throws after moving all three.
    const std::vector<Case> cases{
        {"deleteAll", Behavior::deleteAll(), "(no error)", {id(0), id(1), id(2)}},
        {"keep some", Behavior::keep({id(1)}), "(no error)", {id(0), id(2)}},
        {"keep all", Behavior::keep({id(0), id(1), id(2)}), "(no error)", {}},
        {"userCancels", Behavior::userCancels(), "The user declined the deletion in Photos.", {}},
        {"failAfterDeleting", Behavior::failAfterDeleting(), "Photos reported an error.", {id(0), id(1), id(2)}},
    };
    for (const Case& c : cases) {
        // The source is shared by all cases, so items moved by the previous one have to come back
        // first. The list of requests is not reset, which is why it is compared with its earlier
        // size.
        source_.recoverFromRecentlyDeletedAll();
        source_.setDeleteBehavior(c.behavior);
        const size_t before = source_.deletionRequests().size();
        EXPECT_EQ(sentenceOf([&] { source_.moveToRecentlyDeleted(asked); }), c.sentence) << c.what;
        // Recorded exactly as asked, unknown and repeated ids included.
        ASSERT_EQ(source_.deletionRequests().size(), before + 1) << c.what;
        EXPECT_EQ(source_.deletionRequests().back(), asked) << c.what;
        std::set<std::string> moved;
        for (const auto& [movedID, record] : source_.recentlyDeleted()) {
            moved.insert(movedID);
            EXPECT_EQ(record.id, movedID);
        }
        EXPECT_EQ(moved, c.moved) << c.what;
        // What moved is gone from the library's live state; the rest stays.
        for (const auto& i : {id(0), id(1), id(2)})
            EXPECT_EQ(present({i}).size(), c.moved.contains(i) ? 0u : 1u) << c.what << " " << i;
    }
    source_.recoverFromRecentlyDeletedAll();
    EXPECT_TRUE(source_.recentlyDeleted().empty());
    EXPECT_EQ(present({id(0), id(1), id(2)}).size(), 3u);
}

// Checks that the refusal comes before the request is recorded, and that clearing the sentence
// with nullopt makes the source answer again.
TEST_F(FixtureTarget, UnavailableRefusesLiveStateAndDeletionWithoutRecording) {
    source_.setUnavailable("The photo library folder is not mounted.");
    EXPECT_EQ(sentenceOf([&] { source_.liveState({id(0)}); }), "The photo library folder is not mounted.");
    EXPECT_EQ(sentenceOf([&] { source_.moveToRecentlyDeleted({id(0)}); }), "The photo library folder is not mounted.");
    EXPECT_TRUE(source_.deletionRequests().empty());
    // Bursts and date ranges still answer.
    EXPECT_EQ(source_.libraryIDs(std::nullopt, std::nullopt).size(), 3u);
    source_.setUnavailable(std::nullopt);
    EXPECT_EQ(present({id(0)}).size(), 1u);
}

TEST_F(FixtureTarget, LiveStateReportsKindAndDeletability) {
    source_.setSourceKind(id(1), AssetSourceKind::cloudShared);
    // Setting a kind for an unknown id is accepted but creates no item, so the answer below has
    // three entries for four ids.
    source_.setSourceKind("FIXTURE-999/L0/001", AssetSourceKind::iTunesSynced);
    source_.setCanDelete(id(2), false);
    const auto states = source_.liveState({id(0), id(1), id(2), "FIXTURE-999/L0/001"});
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states.at(id(0)).sourceKind, AssetSourceKind::userLibrary);
    EXPECT_TRUE(states.at(id(0)).canDelete);
    EXPECT_EQ(states.at(id(1)).sourceKind, AssetSourceKind::cloudShared);
    EXPECT_FALSE(states.at(id(2)).canDelete);
    EXPECT_EQ(states.at(id(0)).record.id, id(0));
    // Not deletable is only what it reports: the item still moves.
    source_.moveToRecentlyDeleted({id(2)});
    EXPECT_TRUE(source_.recentlyDeleted().contains(id(2)));
    source_.setCanDelete(id(2), true);
    source_.recoverFromRecentlyDeleted(id(2));
    EXPECT_TRUE(source_.liveState({id(2)}).at(id(2)).canDelete);
}

// Membership is limited to items that are present: the unknown id never appears, and id(2) drops
// out of the burst once it is moved.
TEST_F(FixtureTarget, BurstsAndDateRanges) {
    source_.setBurst({id(0), id(2), "FIXTURE-999/L0/001"}, "BURST-A");
    EXPECT_EQ(source_.burstMembers("BURST-A"), (std::set<std::string>{id(0), id(2)}));
    EXPECT_TRUE(source_.burstMembers("BURST-B").empty());
    source_.moveToRecentlyDeleted({id(2)});
    EXPECT_EQ(source_.burstMembers("BURST-A"), std::set<std::string>{id(0)});

    // Without a start date the undated items are returned, and the end date does not add the dated
    // ones.
    EXPECT_EQ(source_.libraryIDs(std::nullopt, test::at("2030-01-01T00:00:00Z")),
              (std::set<std::string>{id(4), id(5), id(6)}));
    const Date first = test::at("2021-01-03T15:00:00Z");
    const Date last = test::at("2024-12-20T15:00:00Z");
    // From is inclusive, until exclusive; the moved item is not listed.
    EXPECT_EQ(source_.libraryIDs(first, last), (std::set<std::string>{id(0), id(1)}));
    // Moving the end by 1 brings in id(3), which the exclusive bound had just left out.
    EXPECT_EQ(source_.libraryIDs(first, last.adding(1)), (std::set<std::string>{id(0), id(1), id(3)}));
}

TEST_F(FixtureTarget, RestoreAddsANewItemAndRecordsTheRequest) {
    const std::filesystem::path copy = dir_.path() / "copy.jpg";
    std::ofstream(copy) << "bytes";
    const AssetRecord original = source_.liveState({id(1)}).at(id(1)).record;
    source_.moveToRecentlyDeleted({id(1)});

    // Adds the details of a stored copy to the record. The expected record below is built from the
    // original instead, so the path and digest set here must not reach the restored item.
    AssetRecord stored = original;
    stored.resources[0].relativePath = "2021/01/IMG_1001.JPG";
    stored.resources[0].byteSize = 5;
    stored.resources[0].sha256 = std::string(64, 'a');
    RestoreRequest request{id(1), stored,
                           {{ResourceRole::original, copy, "IMG_1001.JPG", "public.jpeg"},
                            {ResourceRole::adjustmentData, copy, "Adjustments.plist", std::nullopt}}};
    const std::string restored = source_.restore(request);
    EXPECT_TRUE(restored.starts_with("RESTORED-")) << restored;
    EXPECT_TRUE(restored.ends_with("/L0/001")) << restored;
    // The prefix RESTORED- takes 9 characters and a UUID 36. Parsing it and writing it out again
    // also checks that it is in the standard spelling.
    const auto uuid = UUID::parse(restored.substr(9, 36));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), restored.substr(9, 36));
    const AssetRecord added = source_.liveState({restored}).at(restored).record;
    AssetRecord expected = original;
    expected.id = restored;
    // Apart from its new id, the restored record differs from the original only in having no byte
    // size for its first resource.
    expected.resources[0].byteSize.reset();
    EXPECT_EQ(added, expected);
    // Restoring adds a second item and does not undo the deletion, so the old one stays among the
    // recently deleted.
    EXPECT_TRUE(source_.recentlyDeleted().contains(id(1)));
    EXPECT_EQ(source_.restoreRequests(), std::vector<std::string>{id(1)});
    EXPECT_EQ(source_.restoredRoles().at(id(1)),
              (std::vector<ResourceRole>{ResourceRole::original, ResourceRole::adjustmentData}));

    // Without an original, or with a file gone, nothing changes.
    const auto count = source_.allRecords().size();
    // The three requests have only an edited file, an original whose file does not exist, and no
    // files at all. Each must fail before an item is added or the request recorded, as the two
    // counts below confirm.
    for (const auto& bad : {RestoreRequest{id(0), original, {{ResourceRole::edited, copy, "a.jpg", std::nullopt}}},
                            RestoreRequest{id(0), original,
                                           {{ResourceRole::original, dir_.path() / "gone.jpg", "a.jpg", std::nullopt}}},
                            RestoreRequest{id(0), original, {}}})
        EXPECT_EQ(sentenceOf([&] { source_.restore(bad); }), "Restore needs the original file.");
    EXPECT_EQ(source_.allRecords().size(), count);
    EXPECT_EQ(source_.restoreRequests().size(), 1u);
}

} // namespace
} // namespace pelorin
