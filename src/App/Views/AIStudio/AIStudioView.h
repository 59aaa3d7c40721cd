#pragma once
// The "AI Connections" section: installs the local AI packs (after the
// consent sheet), indexes the library, searches it by words with an optional
// tag and capture-date window, shows related-image clusters and same-place
// connections, opens results, finds similar items and asks for
// explanations. All the work belongs to the local AI controller; the screen
// keeps what the user typed and chose, the result list, the last
// explanation and the state of its consent sheet, and writes each request's
// outcome (or the failure's text) back into that state.
//
// Requests the screen starts are not kept or cancelled: each writes its
// result when it ends, the last to end deciding what is shown; a result that
// arrives after the screen is gone is dropped. Leaving the screen unloads
// the explanation model.
//
// Main thread only; the services (and through them the model) must outlive
// the view.

#include "App/Views/Library/LibraryServices.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace pelorin {

class AssetDetailView;
class LocalAIController;

class AIStudioView final : public QWidget {
    Q_OBJECT

public:
    /// The tags offered, in order; shown with "_" as a space.
    static const std::vector<std::string>& tags();
    /// What "How are these related?" explains: the medoid, then the first
    /// two other members in the cluster's order.
    static std::vector<std::string> relatedIDs(const std::string& medoid, const std::vector<std::string>& ids);

    explicit AIStudioView(LibraryServices& services, QWidget* parent = nullptr);
    ~AIStudioView() override;

    // ---- for tests: the screen's state and parts ---------------------------------
    const std::vector<std::string>& ids() const { return ids_; }
    bool searching() const { return searching_; }
    const std::optional<std::string>& explanation() const { return explanation_; }
    const std::optional<std::string>& actionError() const { return actionError_; }
    QDialog* consentSheet() const;
    AssetDetailView* openedItem() const;
    /// The window [after, before) sent while the date filter is on.
    void setDates(const QDateTime& after, const QDateTime& before);

    /// Runs a search of the field's text as typed (what Return does).
    void search();
    void similar(const std::string& id);
    void explain(const std::vector<std::string>& ids);
    /// Opens the consent sheet for a pack: neither flag the Default pack,
    /// `quality` the Quality pack, both the Plus pack.
    void offerPack(bool quality, bool plus);

private:
    /// A search's or similar request's completion: shows its ids or its failure,
    /// unless the screen has gone.
    std::function<void(std::vector<std::string> ids, std::exception_ptr failure)> showingResults();
    void rebuild();
    void rebuildResults();
    QWidget* makeConnections();
    QWidget* makeResults();
    void open(const std::string& id);

    LibraryServices& services_;
    AppModel& model_;
    LocalAIController& ai_;
    std::vector<std::string> ids_;
    bool searching_ = false;
    std::optional<std::string> explanation_;
    std::optional<std::string> actionError_;
    QDateTime after_;
    QDateTime before_;
    QPointer<QDialog> consent_;
    QPointer<AssetDetailView> opened_;
    bool resultsStale_ = true;

    QPushButton* defaultPack_;
    QPushButton* qualityPack_;
    QPushButton* plusPack_;
    QWidget* busyIndicator_;
    QPushButton* pause_;
    QPushButton* index_;
    QLabel* progress_;
    QLabel* error_;
    QLineEdit* query_;
    QComboBox* tag_;
    QPushButton* searchButton_;
    QCheckBox* filterDates_;
    QWidget* dateRow_;
    QDateEdit* afterPicker_;
    QDateEdit* beforePicker_;
    QLabel* explanationBox_;
    QVBoxLayout* resultArea_;
    QWidget* resultContent_ = nullptr;
};

} // namespace pelorin
