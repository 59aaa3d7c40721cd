#include "CleanupRecordTestSupport.h"
#include "PelorinCatalog/Cleanup/CleanupLedgerEncoding.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

/// A batch with what makes the layout differ: two copies and none, a burst,
/// absent dates, notes with quotes, line breaks, "null" and non-ASCII text,
/// and lists of drives empty and full.
std::vector<CleanupLedgerEntry> variedBatch() {
    const UUID run = test::randomUUID(), driveA = test::randomUUID(), driveB = test::randomUUID();
    auto two = test::ledgerEntry(run, "a/L0/001", CleanupEntryState::pending, 10);
    two.candidate = test::cleanupCandidate("a/L0/001", {test::cleanupCopy(driveA, "disk-a", "Drive \"A\""),
                                                        test::cleanupCopy(driveB, "disk-b", "Lecteur B\u00e9")},
                                           "burst-1");
    auto none = test::ledgerEntry(run, "b", CleanupEntryState::pending, 10);
    none.candidate = test::cleanupCandidate("b");
    none.candidate.creationDate.reset();
    none.candidate.modificationDate.reset();
    auto third = test::ledgerEntry(run, "c", CleanupEntryState::pending, 10);
    third.candidate = test::cleanupCandidate("c", {test::cleanupCopy(driveB, "disk-b")});
    for (auto& e : std::vector<CleanupLedgerEntry*>{&two, &none, &third}) e->batch = 3;
    return {two, none, third};
}

void settle(std::vector<CleanupLedgerEntry>& entries, const std::vector<UUID>& drives) {
    entries[0].state = CleanupEntryState::deleted;
    entries[0].deletedAt = Date(20.25);
    entries[0].note = "Moved to \"Recently Deleted\".\nnull \\ \u00e9";
    entries[1].state = CleanupEntryState::notDeleted;
    entries[1].note = "\"candidate\": null";
    entries[2].restoredAs = "new/L0/001";
    entries[2].restoredAt = Date(30);
    for (auto& e : entries) {
        e.pendingWrittenTo = drives;
        e.outcomeWrittenTo = {drives.front()};
    }
}

TEST(CleanupLedgerEncoding, TextsAreTheEncodersBytesBeforeAndAfterTheEntriesChange) {
    // In order on the calling thread, and each entry on a thread of its own, last first.
    const CleanupLedgerEncoding::SideBySide onThreads = [](size_t count, const std::function<void(size_t)>& work) {
        std::vector<std::jthread> threads;
        for (size_t i = count; i > 0; --i) threads.emplace_back([&work, i] { work(i - 1); });
    };
    for (const auto& sideBySide : {CleanupLedgerEncoding::SideBySide{}, onThreads}) {
        SCOPED_TRACE(sideBySide ? "on threads" : "in order");
        auto entries = variedBatch();
        const CleanupLedgerEncoding encoding(entries, sideBySide);
        const auto check = [&](const std::string& stage) {
            SCOPED_TRACE(stage);
            const auto texts = encoding.entryTexts(entries);
            ASSERT_EQ(texts.size(), entries.size());
            for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(texts[i], JSONEncoder::pelorin().encode(entries[i]));
            CleanupLedgerFile file{1, std::string(CleanupLedgerFile::pendingKind), entries[0].runID, 3,
                                   test::randomUUID(), Date(40.5), {}};
            const std::string spliced = encoding.fileText(file, texts);
            file.entries = entries;
            EXPECT_EQ(spliced, JSONEncoder::pelorin().encode(file));
            EXPECT_EQ(JSONDecoder::pelorin().decode<CleanupLedgerFile>(spliced), file);
            // A text whose candidate is not the one encoded is laid out
            // whole, and still reads as the encoder writes it.
            auto other = entries;
            other[1].candidate = other[0].candidate;
            other[1].candidate.assetID = other[1].assetID;
            std::vector<std::string> mixed = texts;
            mixed[1] = JSONEncoder::pelorin().encode(other[1]);
            file.entries.clear();
            const std::string laidOut = encoding.fileText(file, mixed);
            file.entries = other;
            EXPECT_EQ(laidOut, JSONEncoder::pelorin().encode(file));
        };
        check("pending");
        settle(entries, {test::randomUUID(), test::randomUUID()});
        check("settled");
    }
}

// The drives that took a file, filled into an entry's text whose list was
// empty, read as the encoder writes the entry with them: none, one, several,
// in either list, with the other list empty or not.
TEST(CleanupLedgerEncoding, DrivesFilledIntoATextAreTheEncodersBytes) {
    const std::vector<UUID> one{test::randomUUID()}, two{test::randomUUID(), test::randomUUID()};
    for (const std::vector<UUID>& drives : {std::vector<UUID>{}, one, two}) {
        auto entries = variedBatch();
        const CleanupLedgerEncoding encoding(entries);
        auto pending = encoding.entryTexts(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            auto expected = entries[i];
            expected.pendingWrittenTo = drives;
            CleanupLedgerEncoding::fillDrives(pending[i], "pendingWrittenTo", drives);
            EXPECT_EQ(pending[i], JSONEncoder::pelorin().encode(expected));
        }
        settle(entries, two);
        for (auto& e : entries) e.outcomeWrittenTo.clear();
        auto settled = encoding.entryTexts(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            auto expected = entries[i];
            expected.outcomeWrittenTo = drives;
            CleanupLedgerEncoding::fillDrives(settled[i], "outcomeWrittenTo", drives);
            EXPECT_EQ(settled[i], JSONEncoder::pelorin().encode(expected));
            EXPECT_EQ(JSONDecoder::pelorin().decode<CleanupLedgerEntry>(settled[i]), expected);
        }
        // A list already filled is not an empty one to fill, and the text
        // stays as it was.
        const std::string before = settled[0];
        EXPECT_THROW(CleanupLedgerEncoding::fillDrives(settled[0], "pendingWrittenTo", drives), std::logic_error);
        EXPECT_THROW(CleanupLedgerEncoding::fillDrives(settled[0], "writtenTo", drives), std::logic_error);
        EXPECT_EQ(settled[0], before);
    }
}

TEST(CleanupLedgerEncoding, AFileWithoutEntriesAndOtherEntriesThanEncoded) {
    const CleanupLedgerFile empty{1, std::string(CleanupLedgerFile::outcomeKind), test::randomUUID(), 0,
                                  test::randomUUID(), Date(1), {}};
    EXPECT_EQ(CleanupLedgerEncoding({}).fileText(empty, {}), JSONEncoder::pelorin().encode(empty));

    auto entries = variedBatch();
    const CleanupLedgerEncoding encoding(entries);
    auto fewer = entries;
    fewer.pop_back();
    EXPECT_THROW(encoding.entryTexts(fewer), std::logic_error);
    EXPECT_THROW((void)encoding.fileText(empty, {}), std::logic_error);
    std::swap(entries[0], entries[1]);
    EXPECT_THROW(encoding.entryTexts(entries), std::logic_error);
}

} // namespace
} // namespace pelorin
