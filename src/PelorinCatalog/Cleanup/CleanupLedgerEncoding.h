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
    /// (its own `entries` are not read).
    static std::string fileText(const CleanupLedgerFile& file, const std::vector<std::string>& entryTexts);
    /// `entryText`, an entry's text whose list of drives under `key`
    /// ("pendingWrittenTo" or "outcomeWrittenTo") is empty, as the entry
    /// reads with `drives` there: a batch records which drives took a file
    /// without encoding its entries again. Throws std::logic_error when that
    /// list is not in the text, or not empty.
    static std::string withDrives(std::string_view entryText, std::string_view key, const std::vector<UUID>& drives);

private:
    void each(size_t count, const std::function<void(size_t)>& work) const;

    SideBySide sideBySide_;
    std::vector<std::string> assetIDs_;
    /// Each candidate's text as an entry holds it, one level in.
    std::vector<std::string> candidates_;
};

} // namespace pelorin
