#pragma once
// The "Backup destinations" section of the settings: one
// DestinationSettingsRow per registered destination, in the controller's
// order, and "Add Destination…", whose failure shows in the alert
// "Couldn't add that destination". Empty while the model has no storage
// controller (folder-copy mode).
//
// Rows are kept per destination identifier and updated in place when the
// controller's statuses change; a row is made for a new destination and
// dropped for a forgotten one. The stored totals (which read every
// destination's volume) and the registration of a new folder (with the
// import of what it holds) run on the controller's StorageTasks worker; a
// result arriving after the section closed is dropped, what it writes to the
// controller stays.
//
// Object names: "destinationsSettingsSection", "addDestinationSettingsButton",
// "addDestinationErrorAlert"; rows as DestinationSettingsRow says.
//
// Main thread only. The model and the picker must outlive the section.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace pelorin {

class AppModel;
class DestinationSettingsRow;
class FolderPicker;
class NativeStorageController;
class UUID;

class DestinationsSettingsSection final : public QWidget {
    Q_OBJECT

public:
    /// Follows `model.storage()` as it comes and goes.
    DestinationsSettingsSection(AppModel& model, FolderPicker& picker, LocaleFormats formats,
                                QWidget* parent = nullptr);
    /// Over one controller (none: the empty section).
    DestinationsSettingsSection(NativeStorageController* controller, FolderPicker& picker, LocaleFormats formats,
                                QWidget* parent = nullptr);

    /// The "Add Destination…" action.
    void add();
    const std::optional<QString>& addError() const { return addError_; }
    /// The rows, in the controller's order.
    std::vector<DestinationSettingsRow*> rows() const;

private:
    void setController(NativeStorageController* controller);
    void syncRows();
    void loadSummaries();
    void showAddError(const QString& message);
    std::optional<StorageDestinationSummary> summaryFor(const UUID& id) const;

    QPointer<NativeStorageController> controller_;
    FolderPicker& picker_;
    LocaleFormats formats_;
    std::optional<QString> addError_;
    std::vector<StorageDestinationSummary> summaries_;
    std::vector<QMetaObject::Connection> connections_;

    QWidget* body_;
    QVBoxLayout* rowsLayout_;
    std::map<std::string, DestinationSettingsRow*> rows_;  // by destination identifier text
    QPushButton* addButton_;
    QPointer<QMessageBox> alert_;
};

} // namespace pelorin
