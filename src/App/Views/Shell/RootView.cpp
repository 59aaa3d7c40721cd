/*
 * Stacks the onboarding and a split view in one widget and keeps both in step with the AppModel
 * through its signals. A click in the sidebar goes to the model as a new section; the model's
 * signal then comes back to mark the row and replace the detail screen, so a section changed
 * elsewhere takes the same path. updateGate chooses the page to show and then lets updateDialog
 * decide about the explanation dialog. While code changes the sidebar's selection,
 * updatingSidebar_ is raised so that the change isn't taken for a click.
 */
#include "App/Views/Shell/RootView.h"

#include "App/Views/Backup/Dashboard/BackupDashboardView.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Services/CleanupController.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Cleanup/ICloudCleanupView.h"
#include "App/Views/Shell/AIStudioScreen.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/LibraryServices.h"
#include "App/Views/Library/DuplicatesView.h"
#include "App/Views/Library/EventsView.h"
#include "App/Views/Library/LibraryView.h"
#include "App/Views/Library/PeopleView.h"
#include "App/Views/Library/PlacesView.h"
#include "App/Views/Library/SearchView.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Phone/PhoneView.h"
#include "App/Views/Settings/SettingsView.h"

#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace pelorin {

namespace {

using Section = AppModel::Section;

// The data key under which a sidebar row keeps its Section in column 0. Group headers store
// nothing there, which is how onRowChosen tells a header from a row.
constexpr int kSectionRole = Qt::UserRole;
/// The floor the dialog shows when there is no storage controller.
constexpr qint64 kDefaultFloorGB = 30;

struct Group {
    const char* header; ///< null: the group has no header
    std::vector<Section> sections;
};

} // namespace

// The split view is built before the signals are connected, because the handlers use sidebar_,
// split_ and detailFrame_.
RootView::RootView(AppModel& model, const SetupServices& services, QWidget* parent)
    : QWidget(parent), model_(model), services_(services), library_(std::make_unique<LibraryServices>(model)) {
    setObjectName(QStringLiteral("rootView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    column->addWidget(pages_);

    onboarding_ = new OnboardingView(model_, services_, pages_);
    pages_->addWidget(onboarding_);
    pages_->addWidget(makeSplitView());

    // What the view reads of the storage controller: the floor for the
    // dialog and the inputs of `isOnboarded`.
    const auto followFloor = [this] {
        // The links to the previous controller go first. Otherwise a second storage change would
        // leave two sets in place, and one signal would run its slot twice.
        for (const auto& connection : storageConnections_) disconnect(connection);
        storageConnections_.clear();
        if (NativeStorageController* storage = model_.storage()) {
            storageConnections_ = {
                connect(storage, &NativeStorageController::macFloorGBChanged, this, &RootView::updateDialog),
                connect(storage, &NativeStorageController::statusesChanged, this, &RootView::updateGate),
                connect(storage, &NativeStorageController::statusesKnownChanged, this, &RootView::updateGate),
                connect(storage, &NativeStorageController::legacyImportChanged, this, &RootView::updateGate),
            };
        }
    };
    followFloor();
    // The row is marked here as well, since the section may have been set by something other than
    // the sidebar.
    connect(&model_, &AppModel::sectionChanged, this, [this] {
        selectCurrentRow();
        showDetail();
    });
    // The lambda keeps its own copy of followFloor, as the local one ends with the constructor.
    // The screen is made again because the Backup section shows a different widget with a storage
    // controller than without one.
    connect(&model_, &AppModel::storageChanged, this, [this, followFloor] {
        followFloor();
        updateGate();
        showDetail();
    });
    // Availability of cleanup decides a sidebar row, the screen behind the cleanup section and one
    // of the dialog's values, so the three are brought up to date together.
    connect(&model_, &AppModel::cleanupChanged, this, [this] {
        rebuildSidebar();
        showDetail();
        updateDialog();
    });
    // The inputs of `isOnboarded`.
    connect(&model_, &AppModel::destinationChanged, this, &RootView::updateGate);
    connect(&model_, &AppModel::photosAuthorizedChanged, this, &RootView::updateGate);
    connect(&model_, &AppModel::showingHowBackupWorksChanged, this, &RootView::updateDialog);

    // The signals above report later changes, so the starting state is applied once by hand.
    rebuildSidebar();
    updateGate();
}

// Left to the QWidget destructor, the pages would be deleted after this class's members, and the
// library screens would outlive the LibraryServices they were given by reference.
RootView::~RootView() { delete pages_; }

// Builds the sidebar beside an empty detail frame; rows and screen come later from rebuildSidebar
// and showDetail. The caller adds the result to pages_.
QWidget* RootView::makeSplitView() {
    split_ = new QSplitter(Qt::Horizontal, pages_);
    split_->setObjectName(QStringLiteral("rootSplit"));
    split_->setChildrenCollapsible(false);

    auto* sidebarColumn = new QWidget(split_);
    sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));
    // The limits sit on the column, not on the tree, so dragging the splitter keeps title and rows
    // together between 190 and 260 pixels.
    sidebarColumn->setMinimumWidth(kSidebarMinimumWidth);
    sidebarColumn->setMaximumWidth(kSidebarMaximumWidth);
    auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
    sidebarLayout->setContentsMargins(8, 12, 0, 8);
    auto* title = new QLabel(QStringLiteral("Pelorin Photos"), sidebarColumn);
    title->setObjectName(QStringLiteral("sidebarTitle"));
    QFont font = title->font();
    font.setBold(true);
    // Scaled from the inherited font, so it follows the user's setting: 10 points become 12.5.
    font.setPointSizeF(font.pointSizeF() * 1.25);
    title->setFont(font);
    sidebarLayout->addWidget(title);

    sidebar_ = new QTreeWidget(sidebarColumn);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setHeaderHidden(true);
    sidebar_->setRootIsDecorated(false);
    // The groups are always open: the user cannot fold them away.
    sidebar_->setItemsExpandable(false);
    sidebar_->setExpandsOnDoubleClick(false);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIndentation(8);
    sidebarLayout->addWidget(sidebar_);
    connect(sidebar_, &QTreeWidget::itemSelectionChanged, this, &RootView::onRowChosen);

    detailFrame_ = new QWidget(split_);
    detailFrame_->setObjectName(QStringLiteral("detail"));
    auto* detailLayout = new QVBoxLayout(detailFrame_);
    detailLayout->setContentsMargins(0, 0, 0, 0);

    split_->addWidget(sidebarColumn);
    split_->addWidget(detailFrame_);
    // Index 1 is the detail frame, which takes the extra width when the window grows.
    split_->setStretchFactor(1, 1);
    // The splitter shares out its real width in proportion to these numbers, so 1000 is a large
    // share for the detail, not a fixed width.
    split_->setSizes({kSidebarIdealWidth, 1000});
    return split_;
}

bool RootView::cleanupAvailable() const {
    const CleanupController* cleanup = model_.cleanup();
    return cleanup && cleanup->isAvailable();
}

// The QPointer becomes null by itself when the dialog is deleted, so a closed dialog doesn't leave
// a dangling pointer here.
HowBackupWorksView* RootView::howBackupWorksDialog() const { return dialog_.data(); }

bool RootView::showsOnboarding() const { return pages_->currentWidget() == onboarding_; }

// Refills the whole tree from a fixed list, in which just the cleanup row depends on the model.
// The old items are deleted, so the selection is taken from the model again at the end.
void RootView::rebuildSidebar() {
    std::vector<Section> backupRows{Section::backup};
    if (cleanupAvailable()) backupRows.push_back(Section::cleanup);
    const Group groups[] = {
        {"Backup", backupRows},
        {"Library", {Section::library, Section::events, Section::places, Section::people, Section::search, Section::ai}},
        {"Tidy", {Section::duplicates}},
        {"Devices", {Section::phone}},
        {nullptr, {Section::settings}},
    };

    // Clearing a tree with a selected row can emit itemSelectionChanged; without the flag
    // onRowChosen would act on it in the middle of the rebuild.
    updatingSidebar_ = true;
    sidebar_->clear();
    const auto makeRow = [](Section section) {
        auto* row = new QTreeWidgetItem({AppModel::sectionTitle(section)});
        row->setIcon(0, SymbolIcons::icon(AppModel::sectionSymbol(section)));
        row->setData(0, kSectionRole, QVariant::fromValue(section));
        return row;
    };
    for (const auto& group : groups) {
        if (!group.header) {
            for (const Section section : group.sections) sidebar_->addTopLevelItem(makeRow(section));
            continue;
        }
        auto* header = new QTreeWidgetItem({QString::fromLatin1(group.header)});
        // Enabled but not selectable: the header is drawn normally, yet a click can't choose it.
        header->setFlags(Qt::ItemIsEnabled);
        QFont font = sidebar_->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 0.85);
        header->setFont(0, font);
        sidebar_->addTopLevelItem(header);
        for (const Section section : group.sections) header->addChild(makeRow(section));
        // This works once the header belongs to the tree; an item outside a tree ignores the call.
        header->setExpanded(true);
    }
    updatingSidebar_ = false;
    selectCurrentRow();
}

// Marks the row whose stored Section equals the model's. If no row matches, as for the cleanup
// section while cleanup is unavailable, nothing stays selected.
void RootView::selectCurrentRow() {
    updatingSidebar_ = true;
    sidebar_->clearSelection();
    for (QTreeWidgetItemIterator it(sidebar_); *it; ++it) {
        const QVariant tag = (*it)->data(0, kSectionRole);
        if (tag.isValid() && tag.value<Section>() == model_.section()) {
            sidebar_->setCurrentItem(*it);
            (*it)->setSelected(true);
            break;
        }
    }
    updatingSidebar_ = false;
}

// Passes the user's choice to the model and leaves the screen alone: showDetail runs when the
// model reports the change.
void RootView::onRowChosen() {
    if (updatingSidebar_) return;
    const QList<QTreeWidgetItem*> chosen = sidebar_->selectedItems();
    const QVariant tag = chosen.isEmpty() ? QVariant() : chosen.first()->data(0, kSectionRole);
    if (!tag.isValid()) {
        // Empty space or a group header: the selection stays where it was.
        selectCurrentRow();
        return;
    }
    // Choosing the selected section again changes nothing (the model
    // compares before it notifies).
    model_.setSection(tag.value<Section>());
}

// Runs whenever an input of isOnboarded may have changed, which includes each change of the
// storage statuses, so it has to be harmless when the answer is the same as before.
void RootView::updateGate() {
    const bool onboarded = model_.isOnboarded();
    pages_->setCurrentWidget(onboarded ? static_cast<QWidget*>(split_) : onboarding_);
    // An existing screen is kept. Making it again on each status change would discard the user's
    // scroll position or half-finished input.
    if (onboarded && !detailScreen_) showDetail();
    updateDialog();
}

// Replaces the screen even when the section is unchanged, which a change of storage or cleanup
// relies on. Before onboarding is complete it builds nothing; updateGate calls it again later.
void RootView::showDetail() {
    if (!model_.isOnboarded()) return;
    if (detailScreen_) {
        // The switch may come from a click on this very screen (Settings'
        // "Manage local AI packs"): it goes once the click has returned.
        detailFrame_->layout()->removeWidget(detailScreen_);
        // deleteLater leaves the old widget alive until control returns to the event loop, so it's
        // hidden now to keep it from showing beside the new one.
        detailScreen_->hide();
        detailScreen_->deleteLater();
    }
    detailScreen_ = makeScreen(model_.section());
    detailFrame_->layout()->addWidget(detailScreen_);
    // On screen now, not from a later event as a layout would do it.
    detailScreen_->show();
}

// Makes a new screen parented to detailFrame_, which therefore owns it. The cleanup section falls
// through to Backup when cleanup is unavailable, so a selection left over from before still gets a
// screen.
QWidget* RootView::makeScreen(Section section) {
    const bool native = model_.storage() != nullptr;
    switch (section) {
    case Section::cleanup:
        if (cleanupAvailable()) return new ICloudCleanupView(model_, detailFrame_);
        [[fallthrough]];
    case Section::backup:
        if (native) return new BackupPage(model_, services_.folderPicker, LocaleFormats::user(), detailFrame_);
        return new BackupDashboardView(model_, LocaleFormats::user(), model_.environment().wallClock, detailFrame_);
    case Section::library:
        return new LibraryView(*library_, detailFrame_);
    case Section::events:
        return new EventsView(*library_, detailFrame_);
    case Section::places:
        return new PlacesView(*library_, detailFrame_);
    case Section::people:
        return new PeopleView(*library_, detailFrame_);
    case Section::duplicates:
        return new DuplicatesView(*library_, detailFrame_);
    case Section::search:
        return new SearchView(*library_, detailFrame_);
    case Section::ai:
        return makeAIStudioScreen(model_, detailFrame_, library_.get());
    case Section::phone:
        return new PhoneView(model_, model_.environment().wallClock, LocaleFormats::user().localeName(), detailFrame_);
    case Section::settings:
        return new SettingsView(model_, services_, detailFrame_);
    }
    // Reached when the value matches none of the cases, so the caller still gets a widget and not
    // a null pointer.
    return new BackupDashboardView(model_, LocaleFormats::user(), model_.environment().wallClock, detailFrame_);
}

// Brings the dialog into line with the model: closes it when it isn't wanted, leaves it when its
// values still hold, and otherwise opens one with the present values. It can be called at any time
// and any number of times.
void RootView::updateDialog() {
    const bool wanted = model_.showingHowBackupWorks() && model_.isOnboarded();
    if (!wanted) {
        if (!dialog_) return;
        // Hidden while onboarding comes back (the first moments of a first
        // start): the request stays, to be shown once onboarding ends.
        if (model_.showingHowBackupWorks()) dialog_->disconnect(this);
        dialog_->close();
        return;
    }
    const NativeStorageController* storage = model_.storage();
    const ExplanationValues values{storage ? storage->macFloorGB() : kDefaultFloorGB, cleanupAvailable()};
    // A signal that changes neither value leaves the open dialog alone. Going from no controller
    // (30) to one with a floor of 50 replaces it.
    if (dialog_ && dialogValues_ == values) return;
    if (dialog_) {
        // Replaced with the new values: this close must not clear the flag.
        dialog_->disconnect(this);
        dialog_->close();
    }
    dialogValues_ = values;
    dialog_ = new HowBackupWorksView(values.floorGB, values.cleanupAvailable, this);
    dialog_->setObjectName(QStringLiteral("HowBackupWorksView"));
    // Closing deletes the dialog and so empties dialog_, which lets a later request build a new
    // one.
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->setModal(true);
    // However the user closes it, it has been seen and the model's flag
    // returns to false.
    connect(dialog_, &QDialog::finished, this, [this] {
        model_.markHowBackupWorksSeen();
        model_.setShowingHowBackupWorks(false);
    });
    // open() returns at once, whereas exec() would hold this slot in a nested event loop until the
    // dialog closed.
    dialog_->open();
}

} // namespace pelorin
