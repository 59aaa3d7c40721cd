#pragma once
// The JSON texts of one batch's ledger entries and ledger files, byte for
// byte as JSONEncoder::pelorin() writes them, with each entry's candidate
// (nearly all of an entry's bytes: every copy with its files and digests)
// encoded once. A batch writes its entries four times over, to the hub and
// in the pending and outcome files; encoding the candidates every time cost
// more than the writes.
//
// Plain value built and used on one thread; copy freely.

#include "PelorinCatalog/Cleanup/CleanupLedger.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class CleanupLedgerEncoding {
public:
    /// Runs `work(i)` for every i below `count`, on as many threads as it
    /// likes, and returns once all are done, rethrowing a failure. Empty:
    /// one after another on the calling thread.
    using SideBySide = std::function<void(size_t count, const std::function<void(size_t)>& work)>;

    /// Encodes the candidate of every entry (spread by `sideBySide`); throws
    /// what the encoder throws (EncodingError for a number that is not finite).
    explicit CleanupLedgerEncoding(const std::vector<CleanupLedgerEntry>& entries, SideBySide sideBySide = {});

    /// The text of each entry as it stands now. Precondition: the entries
    /// are those given at construction, in that order, with the same
    /// candidates (only their other fields may have changed); a different
    /// item throws std::logic_error.
    std::vector<std::string> entryTexts(const std::vector<CleanupLedgerEntry>& entries) const;
    /// The text of `file` holding the entries whose texts are `entryTexts`
    /// (its own `entries` are not read). A text made by `entryTexts` takes its
    /// candidate as laid out at the file's depth at construction; any other
    /// is laid out whole. Throws std::logic_error when the count differs
    /// from the encoded entries'.
    std::string fileText(const CleanupLedgerFile& file, const std::vector<std::string>& entryTexts) const;
    /// Fills into `entryText`, an entry's text whose list of drives under
    /// `key` ("pendingWrittenTo" or "outcomeWrittenTo") is empty, the list
    /// `drives`, so that it reads as the entry does with them: a batch records
    /// which drives took a file without encoding its entries again. Throws
    /// std::logic_error, leaving the text as it was, when that list is not in
    /// the text, or not empty.
    static void fillDrives(std::string& entryText, std::string_view key, const std::vector<UUID>& drives);

private:
    void each(size_t count, const std::function<void(size_t)>& work) const;

    SideBySide sideBySide_;
    std::vector<std::string> assetIDs_;
    /// Each candidate's text as an entry holds it, one level in.
    std::vector<std::string> candidates_;
    /// And as a ledger file holds it, three levels in: a file's entries are
    /// spliced, not laid out again line by line, on the batch's own thread.
    std::vector<std::string> fileCandidates_;
    /// Room kept in each entry text for a list of the batch's drives.
    size_t driveListRoom_ = 0;
};

} // namespace pelorin
