#pragma once
// The main-thread side of Free Up iCloud Space, between its screen and the
// cleanup engine: it turns check, delete, stop and restore into engine calls,
// keeps what the screen shows (the current check, whether a check or a run is
// in progress and how far it got, the run history, the deletion record, the
// last run, a restore summary, an error sentence and the batch the photo
// library waits to move until the user answers) and turns the engine's
// results and errors into those texts. Every change of what it keeps is
// announced by `changed()`.
//
// Threading: confined to the Qt main thread. The engine works on its own
// thread; its results and progress come back as calls queued through a
// `QueuedReceiver`, which are dropped once the controller is gone. Ownership: the controller owns its
// engine; the hub, target, restorer, clock and file layer of its setup must
// outlive it. Destroying it waits for an engine operation in progress.

#include "App/Controllers/QueuedReceiver.h"
#include "App/Services/CleanupController.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class ICloudCleanupController final : public QObject, public CleanupController {
    Q_OBJECT
public:
    /// Builds the engine when the setup says the feature is available and
    /// gives a target; loads the history, then settles interrupted runs once
    /// in the background and loads it again.
    explicit ICloudCleanupController(Setup setup, QObject* parent = nullptr);
    ~ICloudCleanupController() override;

    bool isAvailable() const override { return engine_ != nullptr; }
    /// Reloads runs and ledger; a read that fails leaves its list empty.
    void refresh() override;

    bool isFixture() const { return isFixture_; }
    /// Present exactly when the feature is available.
    ICloudCleanupEngine* engine() const { return engine_.get(); }
    StorageHub& hub() const { return hub_; }
    const std::optional<CleanupPreview>& preview() const { return preview_; }
    /// The screen's Cancel clears it.
    void setPreview(std::optional<CleanupPreview> preview);
    bool checking() const { return checking_; }
    bool running() const { return running_; }
    const CleanupProgress& progress() const { return progress_; }
    const std::vector<CleanupRun>& runs() const { return runs_; }
    const std::vector<CleanupLedgerEntry>& ledger() const { return ledger_; }
    const std::optional<CleanupRun>& lastRun() const { return lastRun_; }
    const std::optional<std::string>& restoreMessage() const { return restoreMessage_; }
    const std::optional<std::string>& error() const { return error_; }

    /// A new check; ignored without an engine or while a check or run is on.
    void check(const BackupSelection& selection, const CleanupPolicy& policy);
    /// Executes the current check; ignored without an engine or a check, or while running.
    void deleteItems(const CleanupConfirmation& confirmation);
    /// Asks a running deletion to stop before its next batch.
    void stop();
    /// Restores ledger entries; ignored without an engine or restorer, or while running.
    void restore(const std::vector<std::string>& entryIDs);
    /// The number of items of the batch the photo library waits to move
    /// until the user answers; none while no batch waits.
    const std::optional<int64_t>& pendingBatch() const { return pendingBatch_; }
    /// The user's answer to the waiting batch: move it, or keep it (the run
    /// then stops before the next batch); ignored while none waits.
    void answerBatch(bool move);

    /// "Restored <R> to the library." and the counts of items already back and
    /// of failures, as the screen shows them (in the program's Linux wording).
    static std::string restoreMessageFor(const std::map<std::string, CleanupRestoreResult>& results);

Q_SIGNALS:
    void changed();

private:
    template <class T>
    void set(T& field, T value);
    /// The sentence of a failed check or deletion: the error's own when it
    /// is one of ours, else the storage description.
    static std::string sentenceOf(const std::exception& error);
    void finishCheck(std::future<CleanupPreview>& result);
    void finishDelete(std::future<CleanupRun>& result);
    void finishRestore(std::future<std::map<std::string, CleanupRestoreResult>>& result);

    std::shared_ptr<QueuedReceiver> receiver_;
    StorageHub& hub_;
    bool isFixture_ = false;
    PhotoLibraryRestoreTarget* restorer_ = nullptr;
    std::function<void()> beginSession_;
    std::optional<CleanupPreview> preview_;
    bool checking_ = false;
    bool running_ = false;
    CleanupProgress progress_;
    std::vector<CleanupRun> runs_;
    std::vector<CleanupLedgerEntry> ledger_;
    std::optional<CleanupRun> lastRun_;
    std::optional<std::string> restoreMessage_;
    std::optional<std::string> error_;
    std::optional<int64_t> pendingBatch_;
    std::shared_ptr<BatchConfirmation> confirmations_;
    std::unique_ptr<ICloudCleanupEngine> engine_; // last: its thread calls back into the fields above
};

} // namespace pelorin
