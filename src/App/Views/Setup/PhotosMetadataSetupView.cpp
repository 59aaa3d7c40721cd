/*
 * Shows the card for choosing a photo library and checking that its database can be read. The
 * state lives in a few members (`issue_`, `accessible_`, `checking_`, `generation_`) plus the path
 * in the model; the methods change these and then call `update`, which copies them to the widgets.
 * A check leaves the main thread in `checkAccess`, probes the database on a detached worker and
 * comes back through the receiver to `finishCheck`. Apart from the probe and the path lookup
 * inside that worker, everything runs on the main thread.
 */
#include "App/Views/Setup/PhotosMetadataSetupView.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Setup/ElidedPathLabel.h"
#include "App/Views/Setup/FolderOpener.h"
#include "App/Views/Setup/SetupColours.h"
#include "App/Views/Setup/SetupServices.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <thread>

namespace pelorin {

namespace {

QLabel* setupText(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

// Copies the widget's palette, changes one role and sets it back, so the other roles keep their
// colours.
void setupColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

/// A symbol at text height followed by its text, as one row.
QWidget* setupSymbolRow(const QString& symbol, QLabel* text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    // The size is taken from the label's font at this moment and does not follow later changes, so
    // a label's font must be set before the row is made, as the constructor does for the bold
    // title.
    const int side = text->fontMetrics().height();
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(side, side));
    layout->addWidget(icon, 0, Qt::AlignTop);
    // The label arrives as a child of the card and becomes a child of the row, so hiding the row
    // hides symbol and text together. `update` depends on this when it reaches the row through the
    // label's `parentWidget()`.
    text->setParent(row);
    layout->addWidget(text, 1);
    return row;
}

} // namespace

// The lambda captures nothing, so a copy can run on a worker after the card is gone. It passes no
// result on: returning normally means readable, and throwing carries the reason.
PhotosMetadataSetupView::DatabaseProbe PhotosMetadataSetupView::readOnlyProbe() {
    return [](const std::filesystem::path& database) { PhotoDatabaseSnapshot::check(database); };
}

std::filesystem::path PhotosMetadataSetupView::databaseOf(const std::filesystem::path& library) {
    // The folder photo library keeps its index, in the table layout of the
    // photo database, in its hidden state folder.
    const std::filesystem::path folderIndex = library / FolderPhotoLibrary::stateFolderName / "Photos.sqlite";
    // With an error code the test answers false instead of throwing when the file is missing or
    // its folder cannot be entered. Either case falls through to the package's path, and the probe
    // then reports what is wrong there.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(folderIndex, ignored)) return folderIndex;
    return PhotosDatabaseDetailsService::databaseOf(library);
}

// The library folder and the probe are copied out of `services`, while the picker and opener are
// kept as references. The receiver is shared because a worker may still hold it when the card is
// destroyed.
PhotosMetadataSetupView::PhotosMetadataSetupView(AppModel& model, const SetupServices& services, QWidget* parent)
    : QFrame(parent),
      model_(model),
      knownLibrary_(services.photoLibraryFolder),
      folderPicker_(services.folderPicker),
      folderOpener_(services.folderOpener),
      probe_(services.probeDatabase),
      receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("photosMetadataSetup"));
    // `paintEvent` draws the rounded fill itself, so the corners outside it should show whatever
    // lies behind the card.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* title = setupText(onScreen("Preserve Photos-only metadata"), "setupTitle", this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(setupSymbolRow(QStringLiteral("tag.fill"), title, this));

    // Names the library folder it reads; filled in by `update`.
    explanation_ = setupText(QString(), "setupExplanation", this);
    explanation_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(explanation_);

    chooseButton_ = new QPushButton(this);
    chooseButton_->setObjectName(QStringLiteral("chooseLibraryButton"));
    connect(chooseButton_, &QPushButton::clicked, this, &PhotosMetadataSetupView::chooseLibrary);
    column->addWidget(chooseButton_, 0, Qt::AlignLeft);

    pathLabel_ = new ElidedPathLabel(this);
    pathLabel_->setObjectName(QStringLiteral("libraryPath"));
    QFont caption = pathLabel_->font();
    // Scales whatever size the label has, so a 10-point font becomes 8.5 points. The permissions
    // text below reuses this font.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    pathLabel_->setFont(caption);
    column->addWidget(pathLabel_);

    // Where the original guides the user to a system privacy list, access
    // here is a matter of file permissions: the help is the folder itself.
    auto* permissionsRow = new QWidget(this);
    auto* permissions = new QHBoxLayout(permissionsRow);
    permissions->setContentsMargins(0, 0, 0, 0);
    permissions->setSpacing(12);
    auto* appIcon = new QLabel(permissionsRow);
    appIcon->setObjectName(QStringLiteral("appIcon"));
    appIcon->setPixmap(SymbolIcons::bundledIcon(QStringLiteral("photo.stack")).pixmap(42, 42));
    appIcon->setFixedSize(42, 42);
    permissions->addWidget(appIcon, 0, Qt::AlignTop);
    auto* permissionsColumn = new QVBoxLayout;
    permissionsColumn->setSpacing(5);
    openFolderButton_ = new QPushButton(QStringLiteral("Open folder"), permissionsRow);
    openFolderButton_->setObjectName(QStringLiteral("openLibraryFolderButton"));
    connect(openFolderButton_, &QPushButton::clicked, this, &PhotosMetadataSetupView::openLibraryFolder);
    permissionsColumn->addWidget(openFolderButton_, 0, Qt::AlignLeft);
    auto* permissionsText = setupText(
        QStringLiteral("Pelorin Photos reads this library's database with your own file permissions. If the check "
                       "fails, open the folder and make sure your account can read the library and its database, "
                       "then check again."),
        "permissionsExplanation", permissionsRow);
    permissionsText->setFont(caption);
    permissionsText->setForegroundRole(QPalette::PlaceholderText);
    permissionsColumn->addWidget(permissionsText);
    permissions->addLayout(permissionsColumn, 1);
    column->addWidget(permissionsRow);

    checkButton_ = new QPushButton(QStringLiteral("Check metadata access"), this);
    checkButton_->setObjectName(QStringLiteral("checkAccessButton"));
    connect(checkButton_, &QPushButton::clicked, this, &PhotosMetadataSetupView::checkAccess);
    column->addWidget(checkButton_, 0, Qt::AlignLeft);

    readableLabel_ = setupText(onScreen("Photos database is readable"), "readableLabel", this);
    setupColour(readableLabel_, QPalette::WindowText, SetupColours::green());
    auto* readableRow = setupSymbolRow(QStringLiteral("checkmark.circle.fill"), readableLabel_, this);
    readableRow->setObjectName(QStringLiteral("readableRow"));
    column->addWidget(readableRow);

    issueLabel_ = setupText(QString(), "issueLabel", this);
    setupColour(issueLabel_, QPalette::WindowText, SetupColours::orange());
    // Lets the user copy the error text, for instance to search for it.
    issueLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(issueLabel_);

    // Connected and called last because `update` dereferences the labels and buttons made above,
    // which have no value until then.
    connect(&model_, &AppModel::sourcePhotosLibraryPathChanged, this, &PhotosMetadataSetupView::update);
    update();
}

// Detaching is needed although the card lets go of its pointer: a running worker owns another
// share of the receiver, which therefore outlives the card.
PhotosMetadataSetupView::~PhotosMetadataSetupView() {
    // A worker still probing finds no one to report to.
    receiver_->detach();
}

void PhotosMetadataSetupView::chooseLibrary() {
    const std::optional<std::filesystem::path> chosen =
        folderPicker_.chooseFolder(onScreen("Use this Photos library"),
                                   onScreen("Choose the Photos library currently open in Photos"));
    if (!chosen) return;
    model_.setSourcePhotosLibraryPath(QString::fromStdString(chosen->string()));
    // The old mark and problem describe the previous folder. They are cleared here because
    // `checkAccess` leaves both standing while its worker runs, which would show the old result
    // beside the new path.
    accessible_ = false;
    issue_.reset();
    update();
    checkAccess();
}

// A library stored in the model wins over the folder the program backs up. With neither, the
// result is empty, which hides the path, disables "Open folder" and makes `checkAccess` stop with
// a problem.
std::optional<QString> PhotosMetadataSetupView::library() const {
    if (std::optional<QString> chosen = model_.sourcePhotosLibraryPath()) return chosen;
    // The folder library the program backs up keeps the same index: no
    // need to make the user name it again.
    if (!knownLibrary_.empty()) return QString::fromStdString(knownLibrary_.string());
    return std::nullopt;
}

void PhotosMetadataSetupView::checkAccess() {
    const std::optional<QString> library = this->library();
    if (!library) {
        // Without a library no worker starts, so `checkFinished` is emitted before this method
        // returns; a listener must be connected before the call.
        issue_ = onScreen(kNoLibraryIssue);
        update();
        Q_EMIT checkFinished();
        return;
    }
    const std::filesystem::path chosen = library->toStdString();
    // Each check takes the next number and its worker carries a copy, which lets `finishCheck`
    // tell a late result from the current one.
    const std::uint64_t generation = ++generation_;
    checking_ = true;
    // Disables both buttons before the worker exists, so the user cannot start a second check
    // while this one runs.
    update();
    // Detached: a probe stuck on a dead mount must hold neither the window
    // nor the card's destruction. It owns copies of all it touches.
    std::thread([probe = probe_, chosen, generation, receiver = receiver_, this] {
        std::optional<QString> failure;
        try {
            // The path is resolved here and not before the thread starts, since `databaseOf` also
            // touches the disk and could block on the same mount. An exception leaving a thread's
            // function would end the program, so both steps stay inside the `try`.
            probe(databaseOf(chosen));
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // `this` is touched only on the main thread, and only while the card
        // lives (the receiver drops the call once it is detached).
        receiver->post([this, generation, failure] { finishCheck(generation, failure); });
    }).detach();
}

// Drops results of superseded checks. If check 1 is still running when code calls `checkAccess`
// again, `generation_` becomes 2; the result of 1 then returns at once and `checking_` stays true
// until 2 reports.
void PhotosMetadataSetupView::finishCheck(std::uint64_t generation, std::optional<QString> failure) {
    if (generation != generation_) return;
    checking_ = false;
    if (failure) {
        accessible_ = false;
        issue_ = onScreen("Cannot read this library’s Photos database: ") + *failure +
                 onScreen(". If access is denied, enable Pelorin Photos in Full Disk Access, reopen the app, and "
                          "check again. Nothing was changed in Photos.");
    } else {
        accessible_ = true;
        issue_.reset();
    }
    update();
    // Emitted after `update`, so a listener finds the widgets and the accessors already showing
    // the result.
    Q_EMIT checkFinished();
}

void PhotosMetadataSetupView::openLibraryFolder() {
    // The button is disabled without a library, but the optional is still tested before use. The
    // opener's answer is ignored, so a desktop without a handler shows nothing.
    if (const std::optional<QString> library = this->library()) folderOpener_.openFolder(library->toStdString());
}

// Hides `QWidget::update`: inside this class a plain `update()` refreshes the widgets from the
// state and is not Qt's repaint request. It starts no check and changes no state, so it may be
// called at any time once the widgets exist.
void PhotosMetadataSetupView::update() {
    const std::optional<QString> library = this->library();
    explanation_->setText(onScreen("Camera metadata stays in the originals. Photos-only titles, captions, keywords, "
                                   "named people and album hierarchy also live in Photos' database. We preserve a "
                                   "read-only SQLite snapshot, including committed changes; these fields are not yet "
                                   "normalized for search.")
                              .arg(library.value_or(QString::fromStdString(knownLibrary_.string()))));
    chooseButton_->setText(library ? onScreen("Change source Photos library…") : onScreen("Choose source Photos library…"));
    chooseButton_->setEnabled(!checking_);
    checkButton_->setEnabled(!checking_);
    pathLabel_->setVisible(library.has_value());
    pathLabel_->setFullText(library.value_or(QString()));
    openFolderButton_->setEnabled(library.has_value());
    // Hides the whole row, symbol included, not just the label.
    readableLabel_->parentWidget()->setVisible(accessible_);
    issueLabel_->setVisible(issue_.has_value());
    issueLabel_->setText(issue_.value_or(QString()));
}

void PhotosMetadataSetupView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    QColor fill = palette().color(QPalette::WindowText);
    // Six percent of the text colour tints the card slightly darker under dark text and slightly
    // lighter under light text, so one rule serves both looks.
    fill.setAlphaF(0.06f);
    painter.fillPath(shape, fill);
}

} // namespace pelorin
