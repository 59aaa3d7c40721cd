/*
 * Builds the settings page as a scrolling column of titled cards and keeps its controls matched to
 * the model. The constructor creates the sections through the make…Section() methods, then
 * connects the model's change signals to update(), the one place that copies model state into the
 * widgets. In the other direction, toggles call the model's setters directly, and the two
 * "Change…" buttons go through a folder chooser. Whether the model has a storage controller
 * decides which sections are visible: the destinations list with one, the single backup folder and
 * metadata cards without.
 */
#include "App/Views/Settings/SettingsView.h"
#include "App/Model/ScreenWording.h"

#include "App/Model/AppModel.h"
#include "App/Model/AppSettings.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Settings/DestinationsSettingsSection.h"
#include "App/Views/Setup/ElidedPathLabel.h"
#include "App/Views/Setup/PhotosMetadataSetupView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

namespace pelorin {

namespace {

// Shared by makeBehaviourSection(), which sets it as the first footer text, and update(), which
// shows it alone or after the automatic backup sentence.
const QString kPlaceNamesFooter = onScreen(
    "Place names use Apple Maps to turn coordinates into city names. Only coordinates are sent, never photos.");
// Ends in a space because update() puts kPlaceNamesFooter directly after it.
const QString kAutoBackupFooter =
    QStringLiteral("Automatic backup checks for new photos every hour while the app is open. ");

// Makes a small wrapped text used for footers and for notes inside cards. The parent owns the
// label.
QLabel* settingsNote(const QString& content, const char* name, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    // Picks the colour by palette role, so the note follows the palette instead of holding a fixed
    // colour.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

/// A form section: its header above a card of rows, its footer below.
struct SettingsSection {
    QWidget* widget;
    GlassCard* rows;
    // Null when the section was made with an empty footer text, so callers that keep it must have
    // passed one.
    QLabel* footer;
};

// Builds the frame of one section and derives the object names of its parts from `name`:
// "phoneSection" gives "phoneSectionHeader" and "phoneSectionFooter". An empty header or footer
// creates no label at all, so no gap is left in the column. The caller fills `rows` and places
// `widget` in a layout.
SettingsSection settingsSection(const char* name, const QString& header, const QString& footer, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, widget);
        title->setObjectName(QString::fromLatin1(name) + QStringLiteral("Header"));
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        column->addWidget(title);
    }
    auto* rows = new GlassCard(14, widget);
    rows->contentLayout()->setSpacing(10);
    column->addWidget(rows);
    QLabel* footerLabel = nullptr;
    if (!footer.isEmpty()) {
        footerLabel = settingsNote(footer, "", widget);
        // Replaces the empty name passed to settingsNote(), since the real one is put together
        // from the section's name.
        footerLabel->setObjectName(QString::fromLatin1(name) + QStringLiteral("Footer"));
        column->addWidget(footerLabel);
    }
    return {widget, rows, footerLabel};
}

// The box starts unchecked and unconnected. Each caller connects it to its model setter, and
// update() sets the first real state.
QCheckBox* settingsToggle(const QString& title, const char* name, QWidget* parent) {
    auto* toggle = new QCheckBox(title, parent);
    toggle->setObjectName(QString::fromLatin1(name));
    return toggle;
}

} // namespace

SettingsView::SettingsView(AppModel& model, const SetupServices& services, QWidget* parent)
    : QWidget(parent), model_(model), services_(services) {
    setObjectName(QStringLiteral("settings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    // Created without a parent; the scroll area takes ownership in setWidget() below, once the
    // column is complete.
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(22);
    auto* title = new QLabel(QStringLiteral("Settings"), form);
    title->setObjectName(QStringLiteral("settingsTitle"));
    QFont titleFont = title->font();
    // Scales from the inherited size, so a 10 point default gives a 16 point title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title);

    // The make…Section() methods parent their widgets to this view; adding them to the column
    // moves them under `form`, so they scroll with it.
    column->addWidget(makePhotoLibrarySection());
    // A form section of its own (header and footer included) that follows
    // the model's storage controller by itself.
    destinationsSection_ =
        new DestinationsSettingsSection(model_, services_.folderPicker, LocaleFormats::user(), form);
    column->addWidget(destinationsSection_);
    folderSection_ = makeFolderSection();
    column->addWidget(folderSection_);
    metadataSection_ = makeMetadataSection();
    column->addWidget(metadataSection_);
    column->addWidget(makeBehaviourSection());
    column->addWidget(makePhoneSection());
    column->addWidget(makeLocalAISection());
    column->addStretch(1);
    scroll->setWidget(form);

    // Every signal leads to the same full refresh, which is cheap and spares tracking which
    // control depends on which change.
    connect(&model_, &AppModel::storageChanged, this, &SettingsView::update);
    connect(&model_, &AppModel::destinationChanged, this, &SettingsView::update);
    connect(&model_, &AppModel::autoBackupChanged, this, &SettingsView::update);
    connect(&model_, &AppModel::lookUpPlacesChanged, this, &SettingsView::update);
    connect(&model_, &AppModel::serveToPhoneChanged, this, &SettingsView::update);
    // Needs all sections to exist, because it dereferences the widgets they store in members. It
    // also sets the initial visibility and toggle states.
    update();
}

// Shows the folder the running app was started with. The value is filled in once here and left
// alone by update(); a newly chosen folder appears only in the note below it.
QWidget* SettingsView::makePhotoLibrarySection() {
    SettingsSection section = settingsSection("photoLibrarySection", QStringLiteral("Photo library"),
                                              QStringLiteral("Pelorin Photos backs up the photos and videos in this "
                                                             "folder and its subfolders."),
                                              this);
    auto* row = new QWidget(section.rows);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel(QStringLiteral("Folder"), row));
    photoLibraryValue_ = new ElidedPathLabel(row);
    photoLibraryValue_->setObjectName(QStringLiteral("photoLibraryValue"));
    photoLibraryValue_->setAlignment(Qt::AlignRight);
    photoLibraryValue_->setFullText(QString::fromStdString(model_.environment().photoLibraryFolder.string()));
    // The stretch gives the path all the width the "Folder" label leaves, which is the room it has
    // before it must be shortened.
    line->addWidget(photoLibraryValue_, 1);
    section.rows->addContent(row);
    photoLibraryNote_ = settingsNote(QString(), "photoLibraryNote", section.rows);
    // Stays hidden until changePhotoLibrary() has stored a folder that differs from the one in
    // use.
    photoLibraryNote_->hide();
    section.rows->addContent(photoLibraryNote_);
    auto* change = new QPushButton(QStringLiteral("Change…"), section.rows);
    change->setObjectName(QStringLiteral("changePhotoLibraryButton"));
    connect(change, &QPushButton::clicked, this, &SettingsView::changePhotoLibrary);
    // Added through the layout itself so that an alignment can be given; this keeps the button at
    // its natural width on the left instead of stretching across the card.
    section.rows->contentLayout()->addWidget(change, 0, Qt::AlignLeft);
    return section.widget;
}

// The card for working with a single backup folder, shown only while the model has no storage
// controller. The path stays empty here and is written by update().
QWidget* SettingsView::makeFolderSection() {
    SettingsSection section =
        settingsSection("backupSection", QStringLiteral("Backup"),
                        QStringLiteral("Your library lives in this folder. External drives, NAS shares and "
                                       "cloud-synced folders all work."),
                        this);
    auto* row = new QWidget(section.rows);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("Location"), row);
    label->setObjectName(QStringLiteral("locationLabel"));
    line->addWidget(label);
    locationValue_ = new ElidedPathLabel(row);
    locationValue_->setObjectName(QStringLiteral("locationValue"));
    locationValue_->setAlignment(Qt::AlignRight);
    line->addWidget(locationValue_, 1);
    section.rows->addContent(row);
    auto* change = new QPushButton(QStringLiteral("Change…"), section.rows);
    change->setObjectName(QStringLiteral("changeLocationButton"));
    connect(change, &QPushButton::clicked, this, &SettingsView::changeLocation);
    section.rows->contentLayout()->addWidget(change, 0, Qt::AlignLeft);
    return section.widget;
}

// Embeds the setup flow's metadata view, with the same model and services, in a section without a
// footer. Like the folder card, it is hidden while a storage controller exists.
QWidget* SettingsView::makeMetadataSection() {
    SettingsSection section = settingsSection("metadataSection", QStringLiteral("Metadata preservation"), QString(), this);
    section.rows->addContent(new PhotosMetadataSetupView(model_, services_, section.rows));
    return section.widget;
}

QWidget* SettingsView::makeBehaviourSection() {
    SettingsSection section = settingsSection("behaviourSection", QStringLiteral("Behavior"), kPlaceNamesFooter, this);
    autoBackupToggle_ = settingsToggle(QStringLiteral("Back up automatically"), "autoBackupToggle", section.rows);
    // toggled also fires when code changes the box, not just on a click, which is why update()
    // blocks signals before setting it.
    connect(autoBackupToggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setAutoBackup(on); });
    section.rows->addContent(autoBackupToggle_);
    lookUpPlacesToggle_ = settingsToggle(QStringLiteral("Look up place names"), "lookUpPlacesToggle", section.rows);
    connect(lookUpPlacesToggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setLookUpPlaces(on); });
    section.rows->addContent(lookUpPlacesToggle_);
    // Kept because the wording depends on the mode: update() drops the automatic backup sentence
    // when that toggle is hidden.
    behaviourFooter_ = section.footer;
    return section.widget;
}

// Offers the switch for serving the library to a phone and, if available, the code to compare with
// the one on the phone.
QWidget* SettingsView::makePhoneSection() {
    SettingsSection section = settingsSection(
        "phoneSection", onScreen("iPhone"),
        onScreen("Phones on the same Wi-Fi can browse and download the library after pairing. Everything between "
                 "your iPhone and this Mac is encrypted (TLS 1.3) and the iPhone only talks to this Mac's own "
                 "certificate. The iPhone shows the same security code."),
        this);
    serveToPhoneToggle_ = settingsToggle(onScreen("Serve library to iPhone"), "serveToPhoneToggle", section.rows);
    connect(serveToPhoneToggle_, &QCheckBox::toggled, this, [this](bool on) { model_.setServeToPhone(on); });
    section.rows->addContent(serveToPhoneToggle_);
    // The "Security code" row shows the server identity's code, once the
    // host has loaded the identity (its first start or invite).
    if (const std::optional<CertificatePin> pin = model_.server().certificatePin()) {
        auto* code = settingsNote(QStringLiteral("Security code ") + QString::fromStdString(pin->displayCode()),
                                  "securityCodeRow", section.rows);
        code->setFont(QFont(QStringLiteral("monospace")));
        section.rows->addContent(code);
    }
    return section.widget;
}

QWidget* SettingsView::makeLocalAISection() {
    SettingsSection section = settingsSection("localAISection", QStringLiteral("Local AI packs"), QString(), this);
    auto* manage = new QPushButton(QStringLiteral("Manage local AI packs"), section.rows);
    manage->setObjectName(QStringLiteral("manageAIPacksButton"));
    // Leaves the settings by switching the model's current section; the packs themselves are
    // handled there.
    connect(manage, &QPushButton::clicked, this, [this] { model_.setSection(AppModel::Section::ai); });
    section.rows->contentLayout()->addWidget(manage, 0, Qt::AlignLeft);
    auto* packs = new QLabel(onScreen("Default: EmbeddingGemma 2 text + vision and Liquid d1 classifier. "
                                      "Quality: Qwen3-VL 4B, loaded only for requested explanations."),
                             section.rows);
    packs->setObjectName(QStringLiteral("aiPacksText"));
    packs->setWordWrap(true);
    section.rows->addContent(packs);
    section.rows->addContent(settingsNote(onScreen("No automatic captioning at ingest. Packs are downloaded only "
                                                   "after you agree to each download."),
                                          "aiConsentText", section.rows));
    return section.widget;
}

// Opens the chosen folder as the library at once, unlike changePhotoLibrary(), which only stores a
// path. Cancelling the chooser changes nothing. The location text is not written here but in
// update(), which the model's destinationChanged signal triggers.
void SettingsView::changeLocation() {
    const std::optional<std::filesystem::path> chosen = services_.folderPicker.chooseFolder(
        QStringLiteral("Use Folder"), QStringLiteral("Choose where Pelorin Photos keeps your backup."));
    if (!chosen) return;
    try {
        model_.openLibrary(*chosen);
    } catch (const std::exception& error) {
        // The message is stored first because showAlert() takes its text from errorMessage_.
        errorMessage_ = QString::fromUtf8(error.what());
        showAlert();
    }
}

// Stores the folder for a later start; the running environment keeps its current one. If "/a" is
// in use, choosing "/b" shows the note naming "/b", and choosing "/a" again stores that and hides
// the note.
void SettingsView::changePhotoLibrary() {
    const std::optional<std::filesystem::path> chosen = services_.folderPicker.chooseFolder(
        QStringLiteral("Use Folder"), QStringLiteral("Choose the folder of photos and videos Pelorin Photos backs up."));
    if (!chosen) return;
    try {
        model_.settings().setText(SettingKeys::photoLibraryPath, chosen->string());
    } catch (const std::exception&) {
        // The store keeps the value in memory; its next write carries it.
    }
    // Compares the paths as written, without consulting the disk: "/photos" and "/photos/" count
    // as different, as do a link and its target.
    const bool same = *chosen == model_.environment().photoLibraryFolder;
    photoLibraryNote_->setVisible(!same);
    photoLibraryNote_->setText(QString::fromLatin1(kNextStartNote).arg(QString::fromStdString(chosen->string())));
}

// Shows errorMessage_ in a box that does not block the caller. A box still open from an earlier
// failure is discarded, so at most one is current.
void SettingsView::showAlert() {
    if (alert_) alert_->deleteLater();
    alert_ = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kAlertTitle), errorMessage_.value_or(QString()),
                             QMessageBox::Ok, this);
    alert_->setObjectName(QStringLiteral("folderAlert"));
    // The box deletes itself when closed, so alert_ has to be cleared in the handler below before
    // the next call looks at it.
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    // However the alert goes away (OK, Escape, the window's close button),
    // the message goes with it.
    connect(alert_, &QMessageBox::finished, this, [this, shown = alert_] {
        // A replaced box may still report that it finished. Comparing it with the current one
        // stops it from clearing the message and pointer that belong to its successor.
        if (alert_ != shown) return;
        errorMessage_.reset();
        alert_ = nullptr;
    });
    alert_->open();
}

// Copies the model's state into the widgets and may be called at any time after construction. It
// hides QWidget::update(), so a plain update() call in this class refreshes the settings and does
// not request a repaint.
void SettingsView::update() {
    // The presence of a storage controller is the whole mode test. With one, the destinations
    // section shows and the folder card, metadata card and automatic backup toggle are hidden;
    // without one, it is the reverse.
    const bool native = model_.storage() != nullptr;
    destinationsSection_->setVisible(native);
    folderSection_->setVisible(!native);
    metadataSection_->setVisible(!native);
    const auto& destination = model_.destination();
    locationValue_->setFullText(destination ? QString::fromStdString(destination->string())
                                            : QStringLiteral("Not set"));
    autoBackupToggle_->setVisible(!native);
    behaviourFooter_->setText(native ? kPlaceNamesFooter : kAutoBackupFooter + kPlaceNamesFooter);
    // Following the model must not write it back.
    const QSignalBlocker blockAuto(autoBackupToggle_);
    const QSignalBlocker blockPlaces(lookUpPlacesToggle_);
    const QSignalBlocker blockServe(serveToPhoneToggle_);
    // Set even while the toggle is hidden, so it is already right if the mode changes and it
    // appears.
    autoBackupToggle_->setChecked(model_.autoBackup());
    lookUpPlacesToggle_->setChecked(model_.lookUpPlaces());
    serveToPhoneToggle_->setChecked(model_.serveToPhone());
}

} // namespace pelorin
