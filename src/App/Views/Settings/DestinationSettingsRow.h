#pragma once
// One registered destination in the settings: its name (edited in place and
// renamed on Return or "Rename"), the connected/offline pill, "Forget…" with
// its confirmation, the details grid (DestinationSettingsContent) and the
// date chunks on the drive, read when the list is opened.
//
// The row belongs to one destination identifier and is updated in place by
// its section (`setStatus`, `setSummary`): typing, an open chunk list and an
// open confirmation survive refreshes. A change of the registered name
// replaces the text being typed.
//
// Renaming and reading the chunks touch the drive, so they run on the
// controller's StorageTasks worker; a rename's failure goes to the
// controller's `lastError`, its success refreshes the controller. Results
// reach the row only while it exists.
//
// Object names (the destination's name appended unchanged): "chunks-<name>"
// (the Show/Hide button), "forget-<name>"; and "destinationName",
// "renameButton", "statusPill", "chunkList", "forgetConfirmation".
//
// Main thread only. The controller must outlive the row.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupChunk.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QGridLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace pelorin {

class NativeStorageController;
class StatusPill;

class DestinationSettingsRow final : public QWidget {
    Q_OBJECT

public:
    DestinationSettingsRow(NativeStorageController& controller, DestinationStatus status,
                           std::optional<StorageDestinationSummary> summary, LocaleFormats formats,
                           QWidget* parent = nullptr);

    void setStatus(DestinationStatus status);
    void setSummary(std::optional<StorageDestinationSummary> summary);
    const DestinationStatus& status() const { return status_; }

    /// Return in the name field and the "Rename" button.
    void rename();
    /// Opens or closes the chunk list; opening reads the chunks afresh.
    void toggleChunks();
    /// The confirmation's "Forget Destination".
    void forget();

private:
    void render();
    void renderChunks();
    void setChunks(std::vector<BackupChunk> chunks);

    NativeStorageController& controller_;
    DestinationStatus status_;
    std::optional<StorageDestinationSummary> summary_;
    LocaleFormats formats_;
    std::vector<BackupChunk> chunks_;
    bool showChunks_ = false;

    QLineEdit* name_;
    QPushButton* renameButton_;
    StatusPill* pill_;
    QPushButton* forgetButton_;
    QGridLayout* grid_;
    std::vector<QLabel*> values_;
    QPushButton* chunksButton_;
    QWidget* chunkList_;
    QVBoxLayout* chunkLines_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace pelorin
