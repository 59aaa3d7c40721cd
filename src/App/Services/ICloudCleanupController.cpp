/*
 * Runs checks, deletions and restores through the cleanup engine and mirrors their outcome for the
 * screen. Each request takes the same path: guards, a busy flag, the engine call, then a
 * completion posted back through the receiver, where a finish method reads the future, reloads the
 * history and clears the flag. A deletion also needs the preview that an earlier check left
 * behind. Batch questions travel separately, from the confirmations object to the pending count
 * and back as an answer.
 */
#include "App/Services/ICloudCleanupController.h"

#include "App/Model/ScreenWording.h"
#include "App/Services/BatchConfirmation.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"


namespace pelorin {

ICloudCleanupController::ICloudCleanupController(Setup setup, QObject* parent)
    : QObject(parent), receiver_(std::make_shared<QueuedReceiver>(this)), hub_(setup.hub),
      isFixture_(setup.isFixture), restorer_(setup.restorer), beginSession_(std::move(setup.beginSession)),
      confirmations_(std::move(setup.confirmations)) {
    if (confirmations_)
        confirmations_->attach(this, [this, receiver = receiver_](std::size_t count) {
            receiver->post([this, count] { set(pendingBatch_, std::optional(static_cast<int64_t>(count))); });
        });
    // If one of these four is absent, no engine is built. Nothing builds one later, so the feature
    // then stays off for the life of this object.
    if (setup.available && setup.target && setup.clock && setup.access)
        engine_ = std::make_unique<ICloudCleanupEngine>(hub_, *setup.target, setup.devices, *setup.clock, *setup.access);
    refresh();
    if (!engine_) return;
    // An exception here is dropped, and the history loaded above stays on show.
    try {
        auto result = std::make_shared<std::future<int64_t>>();
        *result = engine_->reconcileInterrupted([this, receiver = receiver_, result] {
            receiver->post([this] { refresh(); });
        });
    } catch (const std::exception&) {
    }
}

ICloudCleanupController::~ICloudCleanupController() {
    // A batch waiting for the user is declined, so the engine's thread is
    // not left waiting for a screen that is gone. What the engine's thread
    // posts from now on, or posted already, is dropped; then the thread ends.
    if (confirmations_) confirmations_->detach(this);
    receiver_->detach();
    engine_.reset();
}

// Announces a change only when the value differs, so a reload that finds the same rows emits
// nothing. T is deduced from both arguments, which is why callers wrap plain values in
// std::optional.
template <class T>
void ICloudCleanupController::set(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT changed();
}

// Makes no comparison, unlike set(): it emits even when an empty preview is cleared again.
void ICloudCleanupController::setPreview(std::optional<CleanupPreview> preview) {
    preview_ = std::move(preview);
    Q_EMIT changed();
}

void ICloudCleanupController::refresh() {
    std::vector<CleanupRun> runs;
    std::vector<CleanupLedgerEntry> ledger;
    try {
        runs = hub_.catalog().cleanupRuns();
    } catch (const std::exception&) {
    }
    // Read in its own try block, so a failed read of the runs does not cost the ledger too.
    try {
        ledger = hub_.catalog().ledgerEntries();
    } catch (const std::exception&) {
    }
    set(runs_, std::move(runs));
    set(ledger_, std::move(ledger));
}

std::string ICloudCleanupController::sentenceOf(const std::exception& error) {
    if (dynamic_cast<const CleanupError*>(&error) || dynamic_cast<const NativeStorageError*>(&error))
        return error.what();
    return NativeStorageError::describe(error);
}

void ICloudCleanupController::check(const BackupSelection& selection, const CleanupPolicy& policy) {
    if (!engine_ || checking_ || running_) return;
    set(checking_, true);
    set(error_, std::optional<std::string>());
    // The old preview goes first, so deleteItems has nothing to execute until finishCheck stores
    // the new one.
    setPreview(std::nullopt);
    if (beginSession_) beginSession_();
    try {
        // The completion only queues a call to this thread, so finishCheck runs after this method
        // has returned. By then *result is assigned, however early the engine finishes.
        auto result = std::make_shared<std::future<CleanupPreview>>();
        *result = engine_->preview(selection, policy, [this, receiver = receiver_, result] {
            receiver->post([this, result] { finishCheck(*result); });
        });
    } catch (const std::exception& e) {
        set(error_, std::optional(sentenceOf(e)));
        refresh();
        set(checking_, false);
    }
}

void ICloudCleanupController::finishCheck(std::future<CleanupPreview>& result) {
    try {
        // get() rethrows what the check threw. It also empties the future, so it can be called
        // only once.
        setPreview(result.get());
    } catch (const std::exception& e) {
        set(error_, std::optional(sentenceOf(e)));
    }
    // Reloaded before the flag falls: whoever sees checking_ end already finds the new lists.
    refresh();
    set(checking_, false);
}

void ICloudCleanupController::deleteItems(const CleanupConfirmation& confirmation) {
    if (!engine_ || !preview_ || running_) return;
    set(running_, true);
    set(error_, std::optional<std::string>());
    set(progress_, CleanupProgress{});
    if (beginSession_) beginSession_();
    try {
        auto result = std::make_shared<std::future<CleanupRun>>();
        *result = engine_->execute(
            *preview_, confirmation,
            [this, receiver = receiver_](const CleanupProgress& p) {
                receiver->post([this, p] { set(progress_, p); });
            },
            [this, receiver = receiver_, result] { receiver->post([this, result] { finishDelete(*result); }); });
    } catch (const std::exception& e) {
        set(error_, std::optional(sentenceOf(e)));
        refresh();
        set(running_, false);
    }
}

void ICloudCleanupController::finishDelete(std::future<CleanupRun>& result) {
    try {
        CleanupRun run = result.get();
        // A run can return normally and still carry an error. It is copied out before the run is
        // moved away below.
        if (run.lastError) set(error_, run.lastError);
        set(lastRun_, std::optional(std::move(run)));
        // Reached only when the run returned. If get() threw, the preview stays and can be
        // executed again.
        setPreview(std::nullopt);
    } catch (const std::exception& e) {
        set(error_, std::optional(sentenceOf(e)));
    }
    set(pendingBatch_, std::optional<int64_t>());
    refresh();
    set(running_, false);
}

void ICloudCleanupController::stop() {
    // running_ stays set; the run still ends through finishDelete.
    if (engine_) engine_->requestStop();
}

void ICloudCleanupController::answerBatch(bool move) {
    // The count is cleared with the first answer, so a second click stops here and a batch is not
    // answered twice.
    if (!pendingBatch_) return;
    set(pendingBatch_, std::optional<int64_t>());
    if (confirmations_) confirmations_->answer(move);
}

void ICloudCleanupController::restore(const std::vector<std::string>& entryIDs) {
    // Shares running_ with deletions, so neither starts while the other is under way.
    if (!engine_ || !restorer_ || running_) return;
    set(running_, true);
    set(restoreMessage_, std::optional<std::string>());
    try {
        auto result = std::make_shared<std::future<std::map<std::string, CleanupRestoreResult>>>();
        *result = engine_->restore(entryIDs, *restorer_, hub_.stagingDirectory(), [this, receiver = receiver_, result] {
            receiver->post([this, result] { finishRestore(*result); });
        });
    } catch (const std::exception& e) {
        set(error_, std::optional(NativeStorageError::describe(e)));
        refresh();
        set(running_, false);
    }
}

void ICloudCleanupController::finishRestore(std::future<std::map<std::string, CleanupRestoreResult>>& result) {
    try {
        set(restoreMessage_, std::optional(restoreMessageFor(result.get())));
    } catch (const std::exception& e) {
        set(error_, std::optional(NativeStorageError::describe(e)));
    }
    refresh();
    set(running_, false);
}

std::string ICloudCleanupController::restoreMessageFor(const std::map<std::string, CleanupRestoreResult>& results) {
    int64_t restored = 0, already = 0;
    for (const auto& [id, r] : results) {
        if (r.kind == CleanupRestoreResult::Kind::restored) ++restored;
        if (r.kind == CleanupRestoreResult::Kind::alreadyInPhotos) ++already;
    }
    // Every other outcome counts as a failure: 5 results with 3 restored and 1 already back leave
    // 5 - 3 - 1 = 1. The first sentence appears even for 0 restored, the other two only for counts
    // above zero.
    const int64_t failed = static_cast<int64_t>(results.size()) - restored - already;
    QString message = onScreen("Restored %1 to Photos.").arg(restored);
    if (already > 0) message += onScreen(" %1 already back in Photos (recovered from Recently Deleted).").arg(already);
    if (failed > 0)
        message += QStringLiteral(" %1 couldn't be restored \u2014 connect the drives listed and try again.").arg(failed);
    return message.toStdString();
}

} // namespace pelorin
