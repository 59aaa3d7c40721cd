#pragma once
// The words and numbers of the Free Up iCloud Space screen, worked out
// without a window: the rules for when Check, Move and Restore may be
// pressed, the single-copy case, the confirmation phrase check, and every
// sentence that carries a count or a date. Texts first written for a Mac go
// through `onScreen`, so the screen says what happens on Linux.
//
// Stateless; any thread (the formats make their ICU objects per call).

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCatalog/Cleanup/CleanupRecords.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pelorin {

struct AssetRecord;

struct CleanupTexts {
    /// The history lists at most this many rows; a reason group this many skips.
    static constexpr size_t kHistoryRows = 60;
    static constexpr size_t kSkipsPerGroup = 25;

    /// Check may be pressed: nothing checks or runs, no backup runs, and a
    /// single-copy choice has its risk accepted.
    static bool checkEnabled(bool checking, bool running, bool backupRunning, bool allowSingle, bool acceptSingle);
    /// The policy a check uses: one copy with the risk accepted when both
    /// single-copy toggles are on, else the recommended one.
    static CleanupPolicy policyFor(bool allowSingle, bool acceptSingle);
    /// The preview's policy lets items with one copy go.
    static bool isSingleCopy(const CleanupPolicy& policy) { return policy.requiredCopies() < 2; }
    /// `typed` without leading and trailing spaces and tabs equals `phrase`.
    static bool phraseMatches(const std::string& typed, const std::string& phrase);
    /// Move may be pressed: both acknowledgements (and the single-copy one
    /// when asked), the exact phrase, and nothing running.
    static bool moveEnabled(const CleanupPreview& preview, bool ackSync, bool ackRecentlyDeleted, bool ackSingle,
                            const std::string& typed, bool running);

    /// "Move 1,234 Items to Recently Deleted".
    static QString moveLabel(int64_t eligible, const LocaleFormats& formats);
    /// "Type **DELETE 12** to confirm:" as rich text.
    static QString typePrompt(const std::string& phrase);
    /// The note under Move, with the batch size held within 1 and 500.
    static QString batchNote(const CleanupPolicy& policy);
    /// "Move 1,234 items to Recently Deleted?": the question before a batch moves.
    static QString batchQuestionTitle(int64_t count, const LocaleFormats& formats);
    /// Where the batch goes and what each answer does.
    static QString batchQuestionText();
    /// "1 separate drive: 3 items · 2 separate drives: 1,250 items"; empty
    /// for an empty histogram.
    static QString histogramLine(const std::map<int64_t, int64_t>& histogram, const LocaleFormats& formats);
    /// The orange banner's text for drives a check did not read.
    static QString unavailableLine(const std::vector<std::string>& names);
    /// A skip reason's title as the screen shows it.
    static QString reasonTitle(CleanupSkipReason reason);
    /// One line of a reason group: the label and, when there is one, " — " and the detail.
    static QString skipLine(const QString& label, const CleanupSkip& skip);
    /// "and 3 more" (plain digits).
    static QString andMore(int64_t more);

    /// The running card's heading and counts.
    static QString runningTitle(const CleanupProgress& progress);
    static QString runningCounts(const CleanupProgress& progress);
    /// The progress bar's value and total: batches finished out of all.
    static std::pair<double, double> runningBar(const CleanupProgress& progress);

    /// The last-run card's heading by the run's state.
    static SymbolLine lastRunTitle(CleanupRunState state);
    static QString lastRunCounts(const CleanupRun& run, const LocaleFormats& formats);
    static QString lastRunNote();

    /// The history's heading count: "61 items removed from iCloud by Pelorin", reworded.
    static QString historyCount(int64_t rows, const LocaleFormats& formats);
    /// Under an item of the record: its copies and what became of it.
    static QString historyDetail(const CleanupLedgerEntry& entry, const LocaleFormats& formats);
    /// "and 1 more in the record on your drives".
    static QString historyMore(int64_t more);
    /// "Restore 3 to Photos", reworded.
    static QString restoreLabel(int64_t selected);

    /// An item's label from its catalog record: its first file's name (or
    /// "Item") and its creation date (or "Undated"); without a record, the
    /// first 12 characters of its identifier.
    static QString itemLabel(const std::string& assetID, const std::optional<AssetRecord>& record,
                             const LocaleFormats& formats);
};

} // namespace pelorin
