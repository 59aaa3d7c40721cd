/*
 * Checks how a Catalog keeps export jobs by asset ID and what it derives from them: which jobs are
 * due, how many are in a state, and when a chunk or the entire backup counts as finished. Tests
 * that need a Catalog build their own, put in asset records and jobs, and read the result back, so
 * no state passes between them. Records and jobs are stored separately, which lets a test set up
 * an item without a job or a job without an item. The finish checks look at both sides: the states
 * of the jobs and the completeness of the records.
 */
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Error.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelorin {
namespace {

using test::makeAsset;

// The retry time comes before the error here, but ExportJob's initialiser takes the error first;
// keep the two orders apart when adding arguments.
ExportJob job(const std::string& id, ExportState state, int64_t attempts, std::optional<Date> next = std::nullopt,
              std::optional<std::string> error = std::nullopt) {
    return ExportJob{id, state, attempts, std::move(error), next};
}

// Keeps the order of the input, so comparing the result also checks the order of the jobs.
std::vector<std::string> ids(const std::vector<ExportJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.assetID);
    return out;
}

/// An item whose copy is complete by every rule.
AssetRecord complete(const std::string& id) {
    // Digest, size and path must already be acceptable in what makeAsset returns; only the two
    // metadata values are added. An empty object is enough, because the rule asks for presence,
    // not content.
    auto a = makeAsset(id, 1700000000);
    a.photoKitMetadata = MetadataValue::object({});
    a.resources[0].embeddedMetadata = MetadataValue::object({});
    return a;
}

// The duplicate "a" must give one job, and the existing "v" must stay verified instead of going
// back to pending. An empty request is accepted and adds nothing.
TEST(ExportJobs, EnqueueCreatesPendingJobsAndKeepsExistingOnes) {
    Catalog catalog;
    catalog.save(job("v", ExportState::verified, 3, Date(5), "old"));
    catalog.enqueue({"a", "a", "v"});
    catalog.enqueue({});
    const Date now(1000);
    EXPECT_EQ(catalog.dueJobs(10, now), std::vector<ExportJob>{job("a", ExportState::pending, 0)});
    EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::pending, 1}, {ExportState::verified, 1}}));
}

TEST(ExportJobs, SaveReplacesTheWholeRow) {
    Catalog catalog;
    // The half second and the error text must survive storage, since the comparison covers the
    // entire job.
    const auto failed = job("a", ExportState::failed, 2, Date(1700000000.5), "disk gone");
    catalog.save(failed);
    EXPECT_EQ(catalog.failedJobs(), std::vector<ExportJob>{failed});
    // Saving without a retry time and error must clear the stored ones. A save that merged into
    // the old row would leave "disk gone" behind and fail the next comparison.
    catalog.save(job("a", ExportState::failed, 3));
    EXPECT_EQ(catalog.failedJobs(), std::vector<ExportJob>{job("a", ExportState::failed, 3)});
}

TEST(ExportJobs, DueJobsComeInClaimOrder) {
    Catalog catalog;
    const Date now(1700000000);
    // State ranks above attempts: "b" is pending with 2 attempts and still comes before "a", which
    // failed with 0. Downloading comes first, so "c" leads although it was saved third.
    catalog.save(job("b", ExportState::pending, 2));
    catalog.save(job("a", ExportState::failed, 0));
    catalog.save(job("c", ExportState::downloading, 0));
    // One hour ahead of now, so "d" must not show up in any of the lists below, even when it is
    // asked for by name.
    catalog.save(job("d", ExportState::failed, 1, now.adding(3600)));
    catalog.save(job("e", ExportState::failed, 1, now));  // due at exactly now
    catalog.save(job("f", ExportState::verified, 0));
    catalog.save(job("g", ExportState::skipped, 0));

    EXPECT_EQ(ids(catalog.dueJobs(10, now)), (std::vector<std::string>{"c", "b", "a", "e"}));
    EXPECT_EQ(ids(catalog.dueJobs(2, now)), (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(catalog.dueJobs(0, now).empty());
    // A negative limit means no limit and returns all four due jobs, whereas 0 returns none.
    EXPECT_EQ(catalog.dueJobs(-1, now).size(), 4u);
    // The ID set only narrows the due jobs: "d" is not due yet, "f" is verified and "zz" has no
    // job, which leaves "a".
    EXPECT_EQ(ids(catalog.dueJobs(10, now, std::set<std::string>{"a", "d", "f", "zz"})), std::vector<std::string>{"a"});
    // An empty set matches nothing. It differs from leaving the argument out, which applies no
    // filter.
    EXPECT_TRUE(catalog.dueJobs(10, now, std::set<std::string>{}).empty());
    EXPECT_TRUE(catalog.dueJobs(10, now, std::set<std::string>{"nobody"}).empty());
}

TEST(ExportJobs, UnknownStatesAreNotCountedAndBadTimesFailTheRead) {
    Catalog catalog;
    EXPECT_TRUE(catalog.jobCounts().empty());
    // Raw SQL is needed because ExportJob can hold neither an unknown state nor a time that is
    // plain text.
    catalog.db().write([](SQLiteDatabase& db) {
        db.execute("INSERT INTO exportJob (assetID, state) VALUES ('x', 'paused')");
        db.execute("INSERT INTO exportJob (assetID, state, nextAttemptAt) VALUES ('y', 'failed', 'soon')");
    });
    EXPECT_TRUE(catalog.jobCounts().count(ExportState::pending) == 0);
    // Counting does not depend on the retry time, so "y" is counted here although reading the same
    // row as a job throws below.
    EXPECT_EQ(catalog.jobCounts().at(ExportState::failed), 1);
    // A stored time that is no date fails the read instead of making one up.
    EXPECT_THROW(catalog.failedJobs(), SQLiteError);
}

TEST(ExportJobs, CompletenessRuleCases) {
    // A case makes one change to a complete record and names the expected verdict.
    struct Case {
        const char* name;
        std::function<void(AssetRecord&)> change;
        bool complete;
    };
    // The unchanged record in the first row is the baseline: if it failed, the false rows would
    // prove nothing about their own change. The digest rows show that 64 characters are required
    // and that upper-case ones are refused.
    const Case cases[] = {
        {"complete", [](AssetRecord&) {}, true},
        {"dot and double slash accepted", [](AssetRecord& a) { a.resources[0].relativePath = "a/./b//c.jpg"; }, true},
        {"upper-case digest", [](AssetRecord& a) { a.resources[0].sha256 = std::string(64, 'A'); }, false},
        {"63 characters", [](AssetRecord& a) { a.resources[0].sha256 = std::string(63, 'a'); }, false},
        {"no digest", [](AssetRecord& a) { a.resources[0].sha256.reset(); }, false},
        {"size 0", [](AssetRecord& a) { a.resources[0].byteSize = 0; }, false},
        {"no size", [](AssetRecord& a) { a.resources[0].byteSize.reset(); }, false},
        {"absolute path", [](AssetRecord& a) { a.resources[0].relativePath = "/x"; }, false},
        {"parent step", [](AssetRecord& a) { a.resources[0].relativePath = "a/../b"; }, false},
        {"trailing parent", [](AssetRecord& a) { a.resources[0].relativePath = "a/.."; }, false},
        {"empty path", [](AssetRecord& a) { a.resources[0].relativePath = ""; }, false},
        {"no path", [](AssetRecord& a) { a.resources[0].relativePath.reset(); }, false},
        {"no embedded metadata", [](AssetRecord& a) { a.resources[0].embeddedMetadata.reset(); }, false},
        {"no photo-library metadata", [](AssetRecord& a) { a.photoKitMetadata.reset(); }, false},
        {"no resources", [](AssetRecord& a) { a.resources.clear(); }, false},
        {"second resource incomplete",
         [](AssetRecord& a) {
             // The copy is taken while the first resource is complete, and only the copy loses its
             // digest. A check that stopped at the first resource would wrongly pass.
             a.resources.push_back(a.resources[0]);
             a.resources[1].sha256.reset();
         },
         false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one change cannot carry over into the next.
        auto record = complete("a");
        c.change(record);
        EXPECT_EQ(Catalog::isCopyComplete(record), c.complete) << c.name;
    }
}

TEST(ExportJobs, ChunkCheckNeedsRowsVerifiedJobsAndCompleteCopies) {
    Catalog catalog;
    auto incomplete = complete("i");
    incomplete.resources[0].byteSize = 0;
    // Record "s" is complete and only its job is wrong, while "i" has a verified job and only its
    // size is wrong. Each refusal below therefore has a single cause.
    catalog.upsert({complete("a"), complete("b"), complete("s"), incomplete});
    for (const char* id : {"a", "b", "i"}) catalog.save(job(id, ExportState::verified, 0));
    catalog.save(job("s", ExportState::skipped, 0));
    catalog.save(job("ghost", ExportState::verified, 0));

    EXPECT_TRUE(catalog.finishChunkIfVerified({"a", "b"}));
    // An empty chunk is not finished, unlike a library without items, which the whole-library
    // check accepts.
    EXPECT_FALSE(catalog.finishChunkIfVerified({}));
    EXPECT_FALSE(catalog.finishChunkIfVerified({"a", "ghost"}));  // no row
    EXPECT_FALSE(catalog.finishChunkIfVerified({"a", "s"}));      // skipped job
    EXPECT_FALSE(catalog.finishChunkIfVerified({"a", "i"}));      // incomplete copy
    EXPECT_EQ(catalog.meta("lastBackup"), std::nullopt);         // reads only
}

TEST(ExportJobs, LibraryCheckRecordsLastBackupOnlyWhenEverythingIsVerified) {
    Catalog catalog;
    // The fraction is cut off, not rounded: 1714566896.75 is stored as 12:34:56 and reads back as
    // 1714566896.
    const Date now(1714566896.75);
    auto hidden = complete("h");
    // Hidden items count too: the backup stays open until "h" is verified as well.
    hidden.isHidden = true;
    catalog.upsert({complete("a"), hidden});
    catalog.save(job("a", ExportState::verified, 0));
    EXPECT_FALSE(catalog.finishBackupIfVerified(now));  // h has no job

    catalog.save(job("h", ExportState::verified, 0));
    catalog.save(job("gone", ExportState::pending, 0));  // job without an item
    EXPECT_FALSE(catalog.finishBackupIfVerified(now));
    catalog.save(job("gone", ExportState::verified, 0));

    // By now all the jobs are verified, so the refusal can only come from the five-character
    // digest.
    auto broken = hidden;
    broken.resources[0].sha256 = "short";
    catalog.upsert({broken});
    EXPECT_FALSE(catalog.finishBackupIfVerified(now));
    EXPECT_EQ(catalog.meta("lastBackup"), std::nullopt);

    catalog.upsert({hidden});
    EXPECT_TRUE(catalog.finishBackupIfVerified(now));
    EXPECT_EQ(catalog.meta("lastBackup"), "2024-05-01T12:34:56Z");
    EXPECT_EQ(catalog.stats().lastBackup, Date(1714566896));

    // A later failure makes the check false again but leaves the recorded time alone: it tells
    // when the last backup finished, not whether one is finished now.
    catalog.save(job("a", ExportState::failed, 1));
    EXPECT_FALSE(catalog.finishBackupIfVerified(now.adding(100)));
    EXPECT_EQ(catalog.meta("lastBackup"), "2024-05-01T12:34:56Z");
}

// With no items, only the jobs decide. A pending job holds the backup open, while a skipped one
// does not, and the time is recorded exactly when the answer is true.
TEST(ExportJobs, ALibraryWithoutItemsIsFinishedWhenNoJobIsOpen) {
    struct Case {
        const char* what;
        std::vector<ExportJob> jobs;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"no items, no jobs", {}, true},
        {"jobs of removed items, all verified", {job("gone", ExportState::verified, 0)}, true},
        {"a pending job of a removed item", {job("gone", ExportState::pending, 0)}, false},
        {"a skipped job of a removed item", {job("gone", ExportState::skipped, 0)}, true},
    };
    const Date now(1714566896.75);
    for (const auto& c : cases) {
        Catalog catalog;
        for (const auto& j : c.jobs) catalog.save(j);
        EXPECT_EQ(catalog.finishBackupIfVerified(now), c.finished) << c.what;
        EXPECT_EQ(catalog.meta("lastBackup"), c.finished ? std::optional<std::string>("2024-05-01T12:34:56Z")
                                                         : std::nullopt)
            << c.what;
        EXPECT_EQ(catalog.stats().lastBackup, c.finished ? std::optional<Date>(Date(1714566896)) : std::nullopt)
            << c.what;
    }
}

TEST(ExportJobs, ItemsThatLeftTheLibraryUncopiedAreSkippedAndHoldNothingUp) {
    Catalog catalog;
    const Date now(1714566896.75);
    auto gone = makeAsset("gone", 1700000000);
    gone.resources[0].sha256.reset();  // never copied
    // "copied-then-gone" keeps a complete record and a verified job, so it must pass the finish
    // check even after it has left the library.
    catalog.upsert({complete("kept"), gone, complete("copied-then-gone")});
    catalog.save(job("kept", ExportState::verified, 0));
    catalog.save(job("gone", ExportState::failed, 4, now.adding(60), "Photo gone is no longer in your library."));
    catalog.save(job("copied-then-gone", ExportState::verified, 0));
    catalog.save(job("orphan", ExportState::pending, 0));
    EXPECT_FALSE(catalog.finishBackupIfVerified(now));

    // The argument is the set of IDs still in the library. "gone" goes from failed to skipped and
    // "orphan" from pending to skipped, which makes 2; the verified job of the other absent item
    // is not touched.
    EXPECT_EQ(catalog.reconcileJobs({"kept"}), 2);
    EXPECT_EQ(catalog.jobCounts(),
              (std::map<ExportState, int64_t>{{ExportState::verified, 2}, {ExportState::skipped, 2}}));
    EXPECT_TRUE(catalog.finishBackupIfVerified(now)) << "an uncopied item that left must not block the backup";
    EXPECT_EQ(catalog.reconcileJobs({"kept"}), 0) << "nothing more to change";

    // The item comes back: its job is due again, from a clean slate.
    EXPECT_EQ(catalog.reconcileJobs({"kept", "gone"}), 1);
    // The comparison covers the entire job: the 4 attempts, the retry time and the old error must
    // all have been cleared.
    EXPECT_EQ(catalog.dueJobs(10, now), std::vector<ExportJob>{job("gone", ExportState::pending, 0)});
    EXPECT_FALSE(catalog.finishBackupIfVerified(now));

    std::stop_source stop;
    stop.request_stop();
    // Without the stop, the empty set would turn the pending job into a skipped one, so the count
    // below proves that nothing was written.
    EXPECT_THROW(catalog.reconcileJobs({}, stop.get_token()), CancellationError);
    EXPECT_EQ(catalog.jobCounts().at(ExportState::pending), 1);
}

TEST(ExportJobs, StoringResourceFieldsKeepsWhatAScanStoredMeanwhile) {
    Catalog catalog;
    auto scanned = makeAsset("a", 1700000000);
    scanned.resources[0].relativePath.reset();
    scanned.resources[0].sha256.reset();
    // Copied after the two resets, so neither file has a path or digest before the copy run.
    ResourceFile video = scanned.resources[0];
    video.role = ResourceRole::pairedVideo;
    video.originalFilename = "a.mov";
    scanned.resources.push_back(video);
    catalog.upsert({scanned});

    // The engine copied both files from the record it read ...
    AssetRecord processed = scanned;
    for (auto& r : processed.resources) {
        r.relativePath = "Library/" + r.originalFilename;
        r.sha256 = std::string(64, 'b');
        r.byteSize = 7;
        r.embeddedMetadata = MetadataValue::object({});
    }
    processed.title = "stale title";
    // ... while a scan changed the title and replaced the second file.
    auto rescanned = scanned;
    // Title and second file name now differ from the record held by the copy run; the first file
    // is unchanged and must still receive its new fields.
    rescanned.title = "new title";
    rescanned.resources[1].originalFilename = "a-edited.mov";
    catalog.upsert({rescanned});

    const auto reset = job("a", ExportState::failed, 0, std::nullopt, "Archived file integrity check failed");
    // Copied fields go into the row as it is now, and only for resources that still describe the
    // same file. The job is saved by the same call.
    const auto stored = catalog.storeResourceFields(processed, reset);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*catalog.asset("a"), *stored);
    EXPECT_EQ(stored->title, "new title");
    EXPECT_EQ(stored->resources[0].relativePath, "Library/a.jpg");
    EXPECT_EQ(stored->resources[0].sha256, std::string(64, 'b'));
    EXPECT_EQ(stored->resources[1].originalFilename, "a-edited.mov");
    EXPECT_FALSE(stored->resources[1].sha256) << "another file now: not the one that was copied";
    EXPECT_EQ(catalog.failedJobs(), std::vector<ExportJob>{reset});

    // Without a row the call returns nothing and must not save the job either, or a job without an
    // item would appear.
    auto unknown = processed;
    unknown.id = "nobody";
    EXPECT_FALSE(catalog.storeResourceFields(unknown, job("nobody", ExportState::failed, 0)));
    EXPECT_EQ(catalog.failedJobs().size(), 1u) << "nothing written without a row";
}

TEST(ExportJobs, JobsCodeAsJsonWithoutAbsentMembers) {
    const auto plain = job("a", ExportState::downloading, 0);
    const std::string text = JSONEncoder::pelorin().encode(plain);
    EXPECT_EQ(text.find("lastError"), std::string::npos);
    EXPECT_EQ(JSONDecoder::pelorin().decode<ExportJob>(text), plain);
    const auto full = job("b", ExportState::failed, 2, Date(12.5), "x");
    EXPECT_EQ(JSONDecoder::pelorin().decode<ExportJob>(JSONEncoder::pelorin().encode(full)), full);
    // Decoding rejects an unknown state, whereas the count by state merely leaves such a row out.
    EXPECT_THROW(JSONDecoder::pelorin().decode<ExportJob>(R"({"assetID":"a","state":"paused","attempts":0})"),
                 DecodingError);
}

} // namespace
} // namespace pelorin
