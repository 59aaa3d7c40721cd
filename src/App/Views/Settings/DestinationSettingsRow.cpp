/*
 * Shows one storage destination with an editable name, a details grid, a list of chunks that can
 * be opened, and a dialog for forgetting it. The row holds copies of the status and summary;
 * setStatus() and setSummary() replace them, and render() brings the widgets in line. Renaming and
 * loading chunks run as storage tasks off the main thread, each returning a step that applies the
 * result there. The chunk list is drawn by renderChunks() from the stored chunks when online and
 * from the summary's names when offline.
 */
#include "App/Views/Settings/DestinationSettingsRow.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Run/BadgeColors.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Settings/DestinationSettingsContent.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelorin {

namespace {

QLabel* smallLabel(const QString& text, QWidget* parent, qreal scale) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // Scales the default size instead of fixing one, so the text follows the user's font: 10
    // points at 0.85 gives 8.5.
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

} // namespace

DestinationSettingsRow::DestinationSettingsRow(NativeStorageController& controller, DestinationStatus status,
                                               std::optional<StorageDestinationSummary> summary,
                                               LocaleFormats formats, QWidget* parent)
    : QWidget(parent), controller_(controller), status_(std::move(status)), summary_(std::move(summary)),
      formats_(std::move(formats)) {
    setObjectName("destinationRow");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(8);

    auto* top = new QHBoxLayout();
    name_ = new QLineEdit(QString::fromStdString(status_.location.name), this);
    name_->setObjectName("destinationName");
    name_->setPlaceholderText("Name");
    name_->setMaximumWidth(260);
    top->addWidget(name_);
    renameButton_ = new QPushButton("Rename", this);
    renameButton_->setObjectName("renameButton");
    top->addWidget(renameButton_);
    top->addStretch(1);
    pill_ = new StatusPill(status_.isOnline, this);
    pill_->setObjectName("statusPill");
    top->addWidget(pill_);
    forgetButton_ = new QPushButton("Forget…", this);
    top->addWidget(forgetButton_);
    column->addLayout(top);

    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(14);
    grid_->setVerticalSpacing(4);
    column->addLayout(grid_);

    chunksButton_ = new QPushButton(this);
    chunksButton_->setFlat(true);
    chunksButton_->setCursor(Qt::PointingHandCursor);
    column->addWidget(chunksButton_, 0, Qt::AlignLeft);

    chunkList_ = new QWidget(this);
    chunkList_->setObjectName("chunkList");
    chunkLines_ = new QVBoxLayout(chunkList_);
    chunkLines_->setContentsMargins(0, 0, 0, 0);
    chunkLines_->setSpacing(2);
    // Matches the initial state of the toggle; toggleChunks() is what shows it.
    chunkList_->hide();
    column->addWidget(chunkList_);

    // textEdited fires for the user's typing only, not for setText(), so filling in a new name
    // from setStatus() doesn't run render() a second time. While typing, render() shows or hides
    // the Rename button.
    connect(name_, &QLineEdit::textEdited, this, &DestinationSettingsRow::render);
    connect(name_, &QLineEdit::returnPressed, this, &DestinationSettingsRow::rename);
    connect(renameButton_, &QPushButton::clicked, this, &DestinationSettingsRow::rename);
    connect(chunksButton_, &QPushButton::clicked, this, &DestinationSettingsRow::toggleChunks);
    connect(forgetButton_, &QPushButton::clicked, this, [this] {
        // One dialog at a time: the field is non-null exactly while a confirmation is open.
        if (confirmation_) return;
        const QString name = QString::fromStdString(status_.location.name);
        confirmation_ = new QMessageBox(QMessageBox::Warning, "Forget “" + name + "”?",
                                        "Forget “" + name + "”?", QMessageBox::Cancel, this);
        confirmation_->setObjectName("forgetConfirmation");
        confirmation_->setInformativeText(
            onScreen("Pelorin stops tracking this destination on this Mac. Nothing on the drive is deleted or changed. "
                     "Photos stored only there leave your library until you add the folder again, which restores "
                     "them."));
        QPushButton* confirm = confirmation_->addButton("Forget Destination", QMessageBox::DestructiveRole);
        confirm->setObjectName("forgetDestinationButton");
        // Forgetting hangs on this button alone, so Cancel or closing the dialog changes nothing.
        connect(confirm, &QPushButton::clicked, this, &DestinationSettingsRow::forget);
        // Either choice closes the dialog.
        connect(confirmation_, &QDialog::finished, this, [this] {
            // The dialog is still emitting its own signal here, so it is deleted later. Clearing
            // the field lets the button open a new confirmation.
            confirmation_->deleteLater();
            confirmation_ = nullptr;
        });
        // open() returns at once instead of waiting for an answer, which is why the outcome is
        // handled by the connections above.
        confirmation_->open();
    });
    render();
}

void DestinationSettingsRow::setStatus(DestinationStatus status) {
    // An equal status changes nothing, so repeated refreshes cost no redraw.
    if (status == status_) return;
    const bool renamed = status.location.name != status_.location.name;
    status_ = std::move(status);
    // The field is overwritten only when the stored name has changed. Other updates, such as free
    // space, leave a half-typed name in place.
    if (renamed) name_->setText(QString::fromStdString(status_.location.name));
    render();
    if (showChunks_) renderChunks();
}

void DestinationSettingsRow::setSummary(std::optional<StorageDestinationSummary> summary) {
    if (summary == summary_) return;
    summary_ = std::move(summary);
    render();
    // Only the offline list is made from the summary, so an online list needs no redraw here.
    if (showChunks_ && !status_.isOnline) renderChunks();
}

// Can be called at any time and as often as needed: it creates the grid's labels on the first call
// and afterwards only updates them.
void DestinationSettingsRow::render() {
    const QString name = QString::fromStdString(status_.location.name);
    // The object names contain the destination's name, so they are set again here to follow a
    // rename.
    chunksButton_->setObjectName("chunks-" + name);
    forgetButton_->setObjectName("forget-" + name);
    name_->setEnabled(status_.isOnline);
    // Offered only while connected and when the typed text differs from the stored name, so it
    // disappears once the two agree.
    renameButton_->setVisible(status_.isOnline && name_->text() != name);
    pill_->setOnline(status_.isOnline);
    chunksButton_->setText(showChunks_ ? "Hide date chunks" : "Show date chunks");

    // The format functions capture this row, which is fine because make() uses them during the
    // call and returns finished strings.
    const DestinationSettingsContent content = DestinationSettingsContent::make(
        status_, summary_,
        {[this](int64_t n) { return formats_.count(n); }, [this](int64_t n) { return formats_.bytes(n); }});
    // Relies on make() giving the same entries in the same order each time, as later calls match
    // values to labels by index alone.
    if (values_.empty()) {
        for (size_t i = 0; i < content.details.size(); ++i) {
            auto* label = new QLabel(content.details[i].first, this);
            setToneColor(*label, PhaseBadge::Tone::secondary);
            auto* value = new QLabel(this);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setObjectName("detail-" + content.details[i].first);
            grid_->addWidget(label, static_cast<int>(i), 0);
            grid_->addWidget(value, static_cast<int>(i), 1);
            values_.push_back(value);
        }
        grid_->setColumnStretch(1, 1);
    }
    for (size_t i = 0; i < content.details.size(); ++i) {
        QString value = content.details[i].second;
        // The folder stays on one line, shortened in the middle.
        if (i == 0) value = values_[i]->fontMetrics().elidedText(value, Qt::ElideMiddle, 520);
        if (values_[i]->text() != value) values_[i]->setText(value);
        values_[i]->setToolTip(i == 0 ? content.details[i].second : QString());
    }
}

void DestinationSettingsRow::rename() {
    // The task captures the controller and hub, never the row, so it can finish after the row has
    // been destroyed. Id and name are copied here, before the work leaves the main thread.
    NativeStorageController& controller = controller_;
    StorageTasks::of(controller_).run([&controller, &hub = controller_.hub(), id = status_.id(),
                                       name = name_->text().toStdString()](std::stop_token)
                                          -> StorageTasks::MainThreadStep {
        try {
            hub.renameDestination(id, name);
            // The worker touches no interface state; it returns what is to be done on the main
            // thread, a refresh on success or the error message on failure.
            return [&controller] { controller.refresh(); };
        } catch (const std::exception& error) {
            return [&controller, message = QString::fromStdString(NativeStorageError::describe(error))] {
                controller.setLastError(message);
            };
        }
    });
}

// Draws what is already stored first, so the list opens at once, then loads the chunks again and
// replaces it when they arrive. Closing the list loads nothing.
void DestinationSettingsRow::toggleChunks() {
    showChunks_ = !showChunks_;
    render();
    chunkList_->setVisible(showChunks_);
    if (!showChunks_) return;
    renderChunks();
    // Becomes null if the row is destroyed while the task runs. The worker only carries it along;
    // it is read in the main-thread step.
    QPointer<DestinationSettingsRow> row(this);
    StorageTasks::of(controller_).run(
        [&hub = controller_.hub(), id = status_.id(), row](std::stop_token) -> StorageTasks::MainThreadStep {
            std::vector<BackupChunk> chunks;
            try {
                chunks = hub.destinationChunks(id);
            } catch (const std::exception&) {
                // Shown as "No chunks yet." while the drive still reads as
                // connected, as the stored names once it reads as offline.
            }
            return [row, chunks = std::move(chunks)]() mutable {
                // A result that arrives after the list was closed, or after the row is gone, is
                // dropped.
                if (row && row->showChunks_) row->setChunks(std::move(chunks));
            };
        });
}

void DestinationSettingsRow::setChunks(std::vector<BackupChunk> chunks) {
    chunks_ = std::move(chunks);
    renderChunks();
}

void DestinationSettingsRow::renderChunks() {
    // takeAt() hands over the layout item but not its widget, so both are deleted. The lines are
    // plain labels with no handlers, so they can go immediately.
    while (QLayoutItem* item = chunkLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto caption = [&](const QString& text, bool secondary) {
        QLabel* label = smallLabel(text, chunkList_, 0.85);
        if (secondary) setToneColor(*label, PhaseBadge::Tone::secondary);
        chunkLines_->addWidget(label);
    };
    // Offline, the chunks loaded earlier are ignored in favour of the names in the summary. These
    // come without state or item count, which the closing caption explains.
    if (!status_.isOnline) {
        if (summary_)
            for (const std::string& name : summary_->chunkNames) caption(QString::fromStdString(name), false);
        caption("Connect the drive to see pending or failed chunks.", true);
        return;
    }
    if (chunks_.empty()) {
        caption("No chunks yet.", true);
        return;
    }
    for (const BackupChunk& chunk : chunks_) {
        auto* line = new QWidget(chunkList_);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(smallLabel(QString::fromStdString(chunk.name()), line, 0.85));
        layout->addStretch(1);
        QLabel* count = smallLabel(QStringLiteral("%1 items").arg(chunk.members().size()), line, 0.8);
        setToneColor(*count, PhaseBadge::Tone::secondary);
        layout->addWidget(count);
        const auto [text, tone] = DestinationSettingsContent::chunkStateLabel(chunk.state());
        QLabel* state = smallLabel(text, line, 0.8);
        // Starts from the label's own font, so the heavier weight keeps the reduced size.
        QFont bold = state->font();
        bold.setWeight(QFont::DemiBold);
        state->setFont(bold);
        setToneColor(*state, tone);
        layout->addWidget(state);
        chunkLines_->addWidget(line);
    }
}

// Identifies the destination by id, not by name, so an unsaved edit in the name field has no
// influence.
void DestinationSettingsRow::forget() { controller_.forget(status_.id()); }

} // namespace pelorin
