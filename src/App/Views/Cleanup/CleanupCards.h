#pragma once
// The second half of the Free Up iCloud Space screen: the confirmation at the
// end of the check's card, the card that follows a deletion in progress, the
// card with the last run's outcome, and the deletion record with its way
// back. Each card shows what it is handed and reports the user's actions as
// signals; the screen turns them into controller calls.
//
// Main thread only; owned by their parents (Qt parenting).

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/GlassCard.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCatalog/Cleanup/CleanupRecords.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;

class QPushButton;
class QVBoxLayout;

namespace pelorin {

class SymbolView;
class ToneLabel;
class ToneProgressBar;

/// Step 3: the acknowledgements, the typed phrase and Move. Its fields
/// belong to the check on display and start off and empty.
class ConfirmationSection final : public QWidget {
    Q_OBJECT

public:
    ConfirmationSection(const CleanupPreview& preview, const LocaleFormats& formats, QWidget* parent);

    /// Move is disabled while something runs.
    void setRunning(bool running);
    /// Acknowledgements off, typed text empty.
    void reset();
    /// What Move hands the controller: the typed text exactly as typed.
    CleanupConfirmation confirmation() const;

Q_SIGNALS:
    void moveRequested();
    void cancelRequested();

private:
    void updateMove();

    CleanupPreview preview_;
    bool running_ = false;
    QCheckBox* ackSync_ = nullptr;
    QCheckBox* ackRecentlyDeleted_ = nullptr;
    QCheckBox* ackSingle_ = nullptr; // only in the single-copy case
    QLineEdit* typed_ = nullptr;
    QPushButton* move_ = nullptr;
};

/// A deletion in progress: batches finished, counts and Stop.
class RunningCard final : public GlassCard {
    Q_OBJECT

public:
    explicit RunningCard(QWidget* parent);
    void display(const CleanupProgress& progress);

Q_SIGNALS:
    void stopRequested();

private:
    ToneProgressBar* bar_ = nullptr;
    QLabel* title_ = nullptr;
    ToneLabel* counts_ = nullptr;
};

/// The photo library's question before a batch moves: how many items, where
/// they go, and the two answers.
class BatchQuestionCard final : public GlassCard {
    Q_OBJECT

public:
    BatchQuestionCard(LocaleFormats formats, QWidget* parent);
    void display(int64_t count);

Q_SIGNALS:
    void answered(bool move);

private:
    LocaleFormats formats_;
    ToneLabel* title_ = nullptr;
};

/// The outcome of the last run since the program started.
class LastRunCard final : public GlassCard {
    Q_OBJECT

public:
    LastRunCard(LocaleFormats formats, QWidget* parent);
    void display(const CleanupRun& run);

private:
    LocaleFormats formats_;
    SymbolView* symbol_ = nullptr;
    ToneLabel* title_ = nullptr;
    ToneLabel* counts_ = nullptr;
};

/// The deletion record: the first rows of deleted and restored items, each
/// with a box to pick it for Restore, and the last restore's summary. The
/// picked ids survive a reload of the record.
class HistoryCard final : public GlassCard {
    Q_OBJECT

public:
    using ItemLabel = std::function<QString(const std::string& assetID)>;

    HistoryCard(LocaleFormats formats, ItemLabel label, QWidget* parent);

    /// Rebuilds the rows when the record or the message changed; always
    /// updates Restore's state.
    void display(const std::vector<CleanupLedgerEntry>& ledger, const std::optional<std::string>& restoreMessage,
                 bool running);
    const std::set<std::string>& selection() const { return selected_; }
    void clearSelection();

Q_SIGNALS:
    void restoreRequested();

private:
    void rebuildRows();
    void updateRestore();

    LocaleFormats formats_;
    ItemLabel label_;
    std::vector<CleanupLedgerEntry> rows_;
    std::optional<std::string> message_;
    bool shown_ = false;
    bool running_ = false;
    std::set<std::string> selected_;
    ToneLabel* count_ = nullptr;
    QWidget* body_ = nullptr;
    QPushButton* restore_ = nullptr;
};

} // namespace pelorin
