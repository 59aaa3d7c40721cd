/*
 * Builds the cards of a cleanup, from its confirmation to the record of what was deleted. Widgets
 * are created in the constructors, except for the history's body, which is thrown away and built
 * again when its contents change. Data comes in through the constructors and the display methods,
 * wording and the rule for enabling Move come from CleanupTexts, and clicks go out as signals. The
 * cards do not act on the library themselves: a receiver of a signal reads confirmation() or
 * selection() for the details.
 */
#include "App/Views/Cleanup/CleanupCards.h"

#include "App/Model/ScreenWording.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Backup/Shared/ToneProgressBar.h"
#include "App/Views/Cleanup/CleanupStyle.h"
#include "App/Views/Cleanup/CleanupTexts.h"
#include "App/Views/Components/Divider.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelorin {

// ---- step 3 -------------------------------------------------------------------

ConfirmationSection::ConfirmationSection(const CleanupPreview& preview, const LocaleFormats& formats, QWidget* parent)
    : QWidget(parent), preview_(preview) {
    setObjectName(QStringLiteral("cleanupConfirmation"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new Divider(this));
    auto* heading =
        new ToneLabel(QStringLiteral("confirmHeading"), TextStyle::headline, StatusTone::primary, this, QFont::DemiBold);
    heading->setText(QStringLiteral("3. Confirm"));
    column->addWidget(heading);

    // Boxes made here re-evaluate Move whenever they change, so a further acknowledgement needs no
    // wiring of its own, but it must also be added to updateMove, reset and confirmation.
    const auto toggle = [&](const char* name, const QString& text) {
        auto* box = new QCheckBox(text, this);
        box->setObjectName(QString::fromLatin1(name));
        connect(box, &QCheckBox::toggled, this, &ConfirmationSection::updateMove);
        column->addWidget(box);
        return box;
    };
    ackSync_ = toggle("ackSyncToggle",
                      onScreen("I understand this deletes these items from iCloud Photos on all my devices."));
    ackRecentlyDeleted_ =
        toggle("ackRecentlyDeletedToggle",
               onScreen("I understand they stay in Recently Deleted for 30 days, then they're only on my drives."));
    // Under other policies the pointer stays null, so the methods below test it before use.
    if (CleanupTexts::isSingleCopy(preview_.policy))
        ackSingle_ = toggle("ackSingleCopyToggle", QStringLiteral("I accept that some items have only one copy on my drives."));

    auto* typeRow = new QHBoxLayout();
    auto* prompt = new QLabel(CleanupTexts::typePrompt(preview_.confirmationPhrase()), this);
    prompt->setObjectName(QStringLiteral("confirmPrompt"));
    prompt->setTextFormat(Qt::RichText);
    typeRow->addWidget(prompt);
    typed_ = new QLineEdit(this);
    typed_->setObjectName(QStringLiteral("cleanupConfirmField"));
    typed_->setPlaceholderText(QString::fromStdString(preview_.confirmationPhrase()));
    typed_->setMaximumWidth(160);
    // textChanged also fires for changes made in code, unlike textEdited; reset relies on that
    // when it clears the field.
    connect(typed_, &QLineEdit::textChanged, this, &ConfirmationSection::updateMove);
    typeRow->addWidget(typed_);
    typeRow->addStretch(1);
    column->addLayout(typeRow);

    auto* buttons = new QHBoxLayout();
    move_ = new FilledButton(QStringLiteral("deleteFromICloudButton"), QStringLiteral("trash"), StatusTone::red, this);
    // The count is taken once from the copied preview. There is no way to swap the preview later,
    // so a new check needs a new section.
    move_->setText(CleanupTexts::moveLabel(static_cast<int64_t>(preview_.eligible.size()), formats));
    connect(move_, &QPushButton::clicked, this, &ConfirmationSection::moveRequested);
    buttons->addWidget(move_);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelCleanupButton"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, &ConfirmationSection::cancelRequested);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    column->addLayout(buttons);

    auto* note = new ToneLabel(QStringLiteral("batchNote"), TextStyle::caption, StatusTone::secondary, this);
    note->setText(CleanupTexts::batchNote(preview_.policy));
    column->addWidget(note);
    // Last, because it reads the boxes and the field and sets the button, which must all exist by
    // now. It gives Move its state for unticked boxes and an empty field.
    updateMove();
}

// Affects Move alone; the boxes, the field and Cancel stay usable during a run.
void ConfirmationSection::setRunning(bool running) {
    running_ = running;
    updateMove();
}

// Needs no call to updateMove: a box that was on emits toggled and a field that held text emits
// textChanged, and both lead there. If nothing changes, Move's state is already right.
void ConfirmationSection::reset() {
    for (QCheckBox* box : {ackSync_, ackRecentlyDeleted_, ackSingle_})
        if (box) box->setChecked(false);
    typed_->clear();
}

// The values are given by position: preview id, typed text, then the sync, Recently Deleted and
// single-copy acknowledgements. The last three are all bools, so a swapped order would still
// compile. A single-copy box that was not created reports false.
CleanupConfirmation ConfirmationSection::confirmation() const {
    return {preview_.id, typed_->text().toStdString(), ackSync_->isChecked(), ackRecentlyDeleted_->isChecked(),
            ackSingle_ && ackSingle_->isChecked()};
}

// Passes the current inputs to CleanupTexts::moveEnabled, which decides. It has to run after a
// change to any of them, which the toggled and textChanged connections and setRunning see to.
void ConfirmationSection::updateMove() {
    move_->setEnabled(CleanupTexts::moveEnabled(preview_, ackSync_->isChecked(), ackRecentlyDeleted_->isChecked(),
                                                ackSingle_ && ackSingle_->isChecked(), typed_->text().toStdString(),
                                                running_));
}

// ---- the running card -----------------------------------------------------------

RunningCard::RunningCard(QWidget* parent) : GlassCard(16, parent) {
    setObjectName(QStringLiteral("cleanupRunningCard"));
    auto* row = new QHBoxLayout();
    bar_ = new ToneProgressBar(QStringLiteral("cleanupRunBar"), StatusTone::indigo, this);
    bar_->setMaximumWidth(220);
    row->addWidget(bar_);
    auto* column = new QVBoxLayout();
    title_ = new ToneLabel(QStringLiteral("cleanupRunTitle"), TextStyle::headline, StatusTone::primary, this,
                           QFont::DemiBold);
    counts_ = new ToneLabel(QStringLiteral("cleanupRunCounts"), TextStyle::callout, StatusTone::secondary, this);
    column->addWidget(title_);
    column->addWidget(counts_);
    // The stretch gives the texts the spare width, which keeps Stop at the far edge.
    row->addLayout(column, 1);
    auto* stop = new FilledButton(QStringLiteral("stopCleanupButton"), QStringLiteral("stop.fill"), StatusTone::red, this);
    stop->setText(QStringLiteral("Stop"));
    connect(stop, &QPushButton::clicked, this, &RunningCard::stopRequested);
    row->addWidget(stop);
    contentLayout()->addLayout(row);
}

void RunningCard::display(const CleanupProgress& progress) {
    const auto [value, total] = CleanupTexts::runningBar(progress);
    // setProgress clamps the pair, so 0 of 0 becomes 0 of 1 and shows an empty bar.
    bar_->setProgress(static_cast<int64_t>(value), static_cast<int64_t>(total));
    title_->setText(CleanupTexts::runningTitle(progress));
    counts_->setText(CleanupTexts::runningCounts(progress));
}

// ---- the question before a batch moves -------------------------------------------

BatchQuestionCard::BatchQuestionCard(LocaleFormats formats, QWidget* parent)
    : GlassCard(16, parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("cleanupBatchQuestion"));
    auto* heading = new QHBoxLayout();
    auto* symbol = new SymbolView(QStringLiteral("batchQuestionSymbol"), 20, this);
    symbol->setSymbol("trash", StatusTone::red);
    heading->addWidget(symbol);
    title_ = new ToneLabel(QStringLiteral("batchQuestionTitle"), TextStyle::headline, StatusTone::primary, this,
                           QFont::DemiBold);
    heading->addWidget(title_, 1);
    contentLayout()->addLayout(heading);
    auto* text = new ToneLabel(QStringLiteral("batchQuestionText"), TextStyle::callout, StatusTone::secondary, this);
    text->setText(CleanupTexts::batchQuestionText());
    contentLayout()->addWidget(text);
    auto* buttons = new QHBoxLayout();
    auto* move = new FilledButton(QStringLiteral("moveBatchButton"), QStringLiteral("trash"), StatusTone::red, this);
    move->setText(QStringLiteral("Move to Recently Deleted"));
    // Both buttons answer through one signal, true to move the batch and false to keep it. The
    // card neither hides nor disables itself afterwards; that is up to the receiver.
    connect(move, &QPushButton::clicked, this, [this] { Q_EMIT answered(true); });
    buttons->addWidget(move);
    auto* keep = new QPushButton(QStringLiteral("Keep Them"), this);
    keep->setObjectName(QStringLiteral("keepBatchButton"));
    keep->setFlat(true);
    connect(keep, &QPushButton::clicked, this, [this] { Q_EMIT answered(false); });
    buttons->addWidget(keep);
    buttons->addStretch(1);
    contentLayout()->addLayout(buttons);
}

// The count appears in the title alone, so the rest of the card is set once in the constructor.
void BatchQuestionCard::display(int64_t count) { title_->setText(CleanupTexts::batchQuestionTitle(count, formats_)); }

// ---- the last run ----------------------------------------------------------------

LastRunCard::LastRunCard(LocaleFormats formats, QWidget* parent) : GlassCard(16, parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("cleanupResult"));
    auto* heading = new QHBoxLayout();
    symbol_ = new SymbolView(QStringLiteral("lastRunSymbol"), 20, this);
    heading->addWidget(symbol_);
    title_ = new ToneLabel(QStringLiteral("lastRunTitle"), TextStyle::headline, StatusTone::primary, this,
                           QFont::DemiBold);
    heading->addWidget(title_, 1);
    contentLayout()->addLayout(heading);
    counts_ = new ToneLabel(QStringLiteral("lastRunCounts"), TextStyle::callout, StatusTone::secondary, this);
    contentLayout()->addWidget(counts_);
    auto* note = new ToneLabel(QStringLiteral("lastRunNote"), TextStyle::caption, StatusTone::secondary, this);
    note->setText(CleanupTexts::lastRunNote());
    contentLayout()->addWidget(note);
}

void LastRunCard::display(const CleanupRun& run) {
    // Symbol, tone and title come from one lookup on the run's state, so they change together. The
    // tone colours the symbol; the title keeps its primary colour.
    const SymbolLine heading = CleanupTexts::lastRunTitle(run.state);
    symbol_->setSymbol(heading.symbol, heading.tone);
    title_->setText(heading.text);
    counts_->setText(CleanupTexts::lastRunCounts(run, formats_));
}

// ---- the deletion record ---------------------------------------------------------

HistoryCard::HistoryCard(LocaleFormats formats, ItemLabel label, QWidget* parent)
    : GlassCard(16, parent), formats_(std::move(formats)), label_(std::move(label)) {
    // Builds just the heading line. The body below it stays null until rebuildRows first runs,
    // normally through the first display.
    setObjectName(QStringLiteral("cleanupHistory"));
    auto* heading = new QHBoxLayout();
    auto* title = new ToneLabel(QStringLiteral("historyHeading"), TextStyle::headline, StatusTone::primary, this,
                                QFont::DemiBold);
    title->setText(QStringLiteral("Deletion record"));
    heading->addWidget(title);
    heading->addStretch(1);
    count_ = new ToneLabel(QStringLiteral("historyCount"), TextStyle::callout, StatusTone::secondary, this);
    // ToneLabel wraps by default; the count should stay on one line beside the heading.
    count_->setWordWrap(false);
    heading->addWidget(count_);
    contentLayout()->addLayout(heading);
}

void HistoryCard::display(const std::vector<CleanupLedgerEntry>& ledger,
                          const std::optional<std::string>& restoreMessage, bool running) {
    // Entries in other states are dropped before the comparison below, so a change among them
    // alone does not rebuild the list.
    std::vector<CleanupLedgerEntry> rows;
    for (const auto& entry : ledger)
        if (entry.state == CleanupEntryState::deleted || entry.state == CleanupEntryState::restored)
            rows.push_back(entry);
    running_ = running;
    // shown_ covers the first call: an empty record without a message equals the initial fields,
    // yet the line for an empty record still has to be built.
    if (!shown_ || rows != rows_ || restoreMessage != message_) {
        shown_ = true;
        rows_ = std::move(rows);
        message_ = restoreMessage;
        rebuildRows();
    }
    // Outside the condition, because `running` can change while the rows stay the same, and
    // because a rebuilt button has no text yet.
    updateRestore();
}

// The ticks live in the box widgets as well as in the set, so the rows are built again from the
// emptied set. This works on the stored rows and needs no new record.
void HistoryCard::clearSelection() {
    selected_.clear();
    rebuildRows();
    updateRestore();
}

// Replaces the whole body from rows_, selected_ and message_. Callers must follow it with
// updateRestore, which gives the new button its label and enabled state.
void HistoryCard::rebuildRows() {
    count_->setText(CleanupTexts::historyCount(static_cast<int64_t>(rows_.size()), formats_));
    if (body_) {
        // Out of the card at once, deleted once the click that may have led
        // here (Restore) has returned.
        contentLayout()->removeWidget(body_);
        body_->setParent(nullptr);
        body_->deleteLater();
        // The button belonged to the old body. Left set, the pointer would dangle after the
        // deletion whenever the new body has no button.
        restore_ = nullptr;
    }
    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("historyBody"));
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    contentLayout()->addWidget(body_);
    if (rows_.empty()) {
        auto* none = new ToneLabel(QStringLiteral("historyEmpty"), TextStyle::callout, StatusTone::secondary, body_);
        none->setText(QStringLiteral("Nothing has been removed yet."));
        column->addWidget(none);
        // No Restore button exists in this case; restore_ stays null and updateRestore returns at
        // once.
        return;
    }
    const size_t shown = std::min(rows_.size(), CleanupTexts::kHistoryRows);
    for (size_t i = 0; i < shown; ++i) {
        const CleanupLedgerEntry& entry = rows_[i];
        auto* row = new QHBoxLayout();
        auto* box = new QCheckBox(body_);
        box->setObjectName(QStringLiteral("restoreToggle-%1").arg(i));
        // Set before the signal is connected, so putting back an earlier tick does not run the
        // handler below.
        box->setChecked(selected_.contains(entry.id()));
        // A restored item stays listed, but the user can't change its box.
        box->setEnabled(entry.state == CleanupEntryState::deleted);
        // The id is captured by value: `entry` refers into rows_, which a later display replaces
        // while this handler may still exist.
        connect(box, &QCheckBox::toggled, this, [this, id = entry.id()](bool on) {
            if (on) {
                selected_.insert(id);
            } else {
                selected_.erase(id);
            }
            updateRestore();
        });
        row->addWidget(box, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        auto* name = new ToneLabel(QStringLiteral("historyItem-%1").arg(i), TextStyle::body, StatusTone::primary, body_);
        // label_ must hold a callable; calling an empty std::function throws as soon as there is a
        // row to show.
        name->setText(label_(entry.assetID));
        auto* detail =
            new ToneLabel(QStringLiteral("historyDetail-%1").arg(i), TextStyle::caption, StatusTone::secondary, body_);
        detail->setText(CleanupTexts::historyDetail(entry, formats_));
        texts->addWidget(name);
        texts->addWidget(detail);
        row->addLayout(texts, 1);
        column->addLayout(row);
    }
    if (rows_.size() > CleanupTexts::kHistoryRows) {
        auto* more = new ToneLabel(QStringLiteral("historyMore"), TextStyle::caption, StatusTone::secondary, body_);
        // The condition above keeps this unsigned subtraction from wrapping. With five rows over
        // the limit the line is given 5.
        more->setText(CleanupTexts::historyMore(static_cast<int64_t>(rows_.size() - CleanupTexts::kHistoryRows)));
        column->addWidget(more);
    }
    auto* actions = new QHBoxLayout();
    restore_ = new QPushButton(SymbolIcons::icon(QStringLiteral("arrow.uturn.backward")), QString(), body_);
    restore_->setObjectName(QStringLiteral("restoreToPhotosButton"));
    connect(restore_, &QPushButton::clicked, this, &HistoryCard::restoreRequested);
    actions->addWidget(restore_);
    auto* note = new ToneLabel(QStringLiteral("restoreNote"), TextStyle::caption, StatusTone::secondary, body_);
    note->setText(onScreen("Still in Recently Deleted? Recover it in Photos instead \u2014 that keeps everything."));
    actions->addWidget(note, 1);
    column->addLayout(actions);
    // Sits in the body, so display treats a changed message like changed rows and builds
    // everything again.
    if (message_) {
        auto* message = new ToneLabel(QStringLiteral("restoreMessage"), TextStyle::callout, StatusTone::green, body_);
        message->setText(QString::fromStdString(*message_));
        column->addWidget(message);
    }
}

// Derives label and state from the selection and running_. With two ids picked during a run the
// label is made for 2 while the button stays disabled; the next display with `running` false
// enables it, the picks being kept.
void HistoryCard::updateRestore() {
    if (!restore_) return;
    restore_->setText(CleanupTexts::restoreLabel(static_cast<int64_t>(selected_.size())));
    restore_->setEnabled(!selected_.empty() && !running_);
}

} // namespace pelorin
