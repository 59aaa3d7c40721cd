/*
 * Leads the user through three stacked pages: a welcome, access to the photo library, and the
 * choice of a backup folder. The constructor builds the pages once; after that, updatePhotosPage()
 * and updateDestinationPage() derive what is visible from the model and from step_, photosStatus_,
 * folder_, message_ and the two busy flags, so a change to one of these needs the matching update.
 * setStep() moves between pages. Asking for access and registering a folder with existing storage
 * run on workers: the first answers through receiver_, the second checks alive_ before touching
 * the view.
 */
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/AppModel.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Onboarding/StepDots.h"
#include "App/Views/Setup/ElidedPathLabel.h"
#include "App/Views/Setup/FolderOpener.h"
#include "App/Views/Setup/SetupColours.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace pelorin {

namespace {

// Shared by the four animations of a page change, so that they end together.
constexpr int kPageTransitionMilliseconds = 450;

/// The capsule button with the indigo-to-cyan fill; drawn at 0.6 opacity
/// while disabled.
class OnboardingButton : public QPushButton {
public:
    OnboardingButton(const QString& title, const QString& symbol, const char* name, QWidget* parent)
        : QPushButton(title, parent) {
        setObjectName(QString::fromLatin1(name));
        // White on the blue fill, as the title is.
        setIcon(SymbolIcons::tinted(symbol, Qt::white));
        setCursor(Qt::PointingHandCursor);
        QFont headline = font();
        headline.setBold(true);
        setFont(headline);
        setStyleSheet(QStringLiteral(
            "QPushButton { color: white; border: none; border-radius: 20px; padding: 12px 28px;"
            " background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #5856D6, stop:1 #32ADE6); }"));
        // Keeps the capsule at the size of its content when the window gets wider.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        opacity_ = new QGraphicsOpacityEffect(this);
        opacity_->setOpacity(1.0);
        setGraphicsEffect(opacity_);
    }

protected:
    // The style sheet gives one look for both states, so the opacity has to show the disabled one.
    // setFont() and setStyleSheet() can send change events during construction, before opacity_ is
    // set; they pass by because the pointer is read for EnabledChange alone.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) opacity_->setOpacity(isEnabled() ? 1.0 : 0.6);
        QPushButton::changeEvent(event);
    }

private:
    QGraphicsOpacityEffect* opacity_;
};

/// A rounded box in the palette's base colour. Painted rather than styled:
/// a style sheet fixes the box's colour and its texts' when it polishes
/// them, and a switch between light and dark would leave a light box in the
/// dark look.
class BaseBox final : public QFrame {
public:
    BaseBox(qreal radius, const char* name, QWidget* parent) : QFrame(parent), radius_(radius) {
        setObjectName(QString::fromLatin1(name));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    qreal radius_;
};

/// A borderless button in the palette's link colour, which it follows when
/// the look changes (a style sheet would keep the colour it was polished
/// with).
class LinkButton final : public QPushButton {
public:
    LinkButton(const QString& title, const char* name, QWidget* parent) : QPushButton(title, parent) {
        setObjectName(QString::fromLatin1(name));
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        followLink();
    }

protected:
    void changeEvent(QEvent* event) override {
        // A new parent can bring another palette, so the colour is looked up again then as well as
        // on a palette change.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) followLink();
        QPushButton::changeEvent(event);
    }

private:
    void followLink() {
        // The link colour of the palette it would inherit, not of its own.
        const QPalette inherited = parentWidget() ? parentWidget()->palette() : QApplication::palette();
        const QColor link = inherited.color(QPalette::Link);
        // Ends the recursion: setPalette() below sends a PaletteChange, which calls this method
        // again, and that second call finds the colours equal.
        if (palette().color(QPalette::ButtonText) == link) return;
        QPalette own = palette();
        own.setColor(QPalette::ButtonText, link);
        setPalette(own);
    }
};

/// The folder symbol of a box, in the text's colour and drawn again when the
/// look changes, so it never stays black on dark.
QLabel* folderSymbol(QWidget* box) {
    auto* symbol = new SymbolView(QString(), 20, box);
    symbol->setSymbol("folder.fill", StatusTone::primary);
    return symbol;
}

/// The page's symbol, large, in a circle.
QLabel* onboardingStepIcon(const QString& symbol, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setObjectName(QStringLiteral("onboardingStepIcon"));
    QPixmap picture(120, 120);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor material = parent->palette().color(QPalette::Base);
    material.setAlphaF(0.55f);
    painter.setBrush(material);
    painter.drawEllipse(QRectF(0, 0, 120, 120));
    // The 64-pixel symbol is centred in the 120-pixel disc: (120 - 64) / 2 = 28 on each side.
    SymbolIcons::icon(symbol).paint(&painter, QRect(28, 28, 64, 64));
    // The painter has to let go of the pixmap before the label takes it.
    painter.end();
    icon->setPixmap(picture);
    icon->setFixedSize(120, 120);
    return icon;
}

QLabel* onboardingTitle(const QString& text, qreal pointSize, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    // A design size of 40 becomes 30 points, and 34 becomes 25.5.
    font.setPointSizeF(pointSize * 0.75); // points of the design, at this screen's density
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

QLabel* onboardingText(const QString& content, const char* name, QWidget* parent, qreal scale = 1.0) {
    auto* label = new QLabel(content, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // The scale applies to the label's own size, so 1.25 turns 10 points into 12.5. At 1.0 no font
    // is set, and the label keeps inheriting its size.
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

// Changes a copy of the widget's palette in one role, the one a label draws its text with, and
// leaves the other colours as they were.
void onboardingColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QVBoxLayout* onboardingColumn(QWidget* page) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    column->setAlignment(Qt::AlignHCenter);
    return column;
}

} // namespace

// Decides from its two arguments alone which controls the photos page offers. The model's flag
// goes first: once it says access is there, the library's status no longer matters. Limited access
// is handled like denied access, with the way to the folder.
OnboardingView::PhotosAction OnboardingView::photosActionFor(bool photosAuthorized,
                                                             photos::AuthorizationStatus status) {
    using photos::AuthorizationStatus;
    if (photosAuthorized) return PhotosAction::continueOn;
    switch (status) {
    case AuthorizationStatus::denied:
    case AuthorizationStatus::limited:
        return PhotosAction::openFolder;
    case AuthorizationStatus::restricted:
        return PhotosAction::restricted;
    case AuthorizationStatus::notDetermined:
    case AuthorizationStatus::authorized:
        break;
    }
    // Not determined, or authorized by the library while the model has not
    // taken it over yet: asking settles it either way.
    return PhotosAction::request;
}

// photosStatus_ is read before the pages exist because updatePhotosPage(), called at the end,
// needs it.
OnboardingView::OnboardingView(AppModel& model, const SetupServices& services, QWidget* parent)
    : QWidget(parent),
      model_(model),
      services_(services),
      receiver_(std::make_shared<QueuedReceiver>(this)),
      photosStatus_(model.environment().photoLibrary.authorizationStatus()) {
    setObjectName(QStringLiteral("onboarding"));
    setMinimumSize(760, 600);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(48, 48, 48, 48);
    auto* content = new QWidget(this);
    content->setMaximumWidth(640);
    outer->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(36);
    pages_ = new QStackedWidget(content);
    pages_->setObjectName(QStringLiteral("onboardingPages"));
    // The order of these three calls fixes the page indexes, and setStep() uses the step number as
    // the index: a page added in between would shift the steps.
    pages_->addWidget(makeWelcomePage());
    pages_->addWidget(makePhotosPage());
    pages_->addWidget(makeDestinationPage());
    // The pages centre themselves in the room left above the dots; the
    // destination page scrolls within it.
    column->addWidget(pages_, 1);
    dots_ = new StepDots(content);
    column->addWidget(dots_, 0, Qt::AlignHCenter);

    // The page's primary button is the default one: Return presses it.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are different keys, so each gets a shortcut. The button is
        // looked up at the moment of the press, which lets the same two shortcuts serve all pages.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (QPushButton* button = currentPrimaryButton()) button->click();
        });
    }

    // Connected after the pages are built, since both slots write to widgets that the make methods
    // create.
    connect(&model_, &AppModel::photosAuthorizedChanged, this, &OnboardingView::updatePhotosPage);
    connect(&model_, &AppModel::storageChanged, this, &OnboardingView::updateDestinationPage);
    // Coming back from the file manager or a terminal where access was changed.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // If access was granted in the meantime, this also moves the user on from the photos page.
        // With `this` as context the connection ends with the view, although the application
        // object lives on.
        if (state == Qt::ApplicationActive) refreshPhotosAccess();
    });

    // Brings the freshly built pages into a valid state; until now all alternative buttons and
    // texts count as shown.
    updatePhotosPage();
    updateDestinationPage();
}

OnboardingView::~OnboardingView() {
    // An answer still on its way finds no one; the worker is joined after.
    receiver_->detach();
}

QWidget* OnboardingView::makeWelcomePage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("welcomePage"));
    auto* column = onboardingColumn(page);
    // This stretch and the equal one at the end share the spare height, which centres the content.
    column->addStretch(1);

    auto* hero = new QLabel(page);
    hero->setObjectName(QStringLiteral("heroSymbol"));
    QPixmap picture(220, 220);
    picture.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is handed to the label.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        // A soft glow behind the symbol, standing in for a blurred circle.
        QRadialGradient glow(QPointF(110, 110), 110);
        QColor inner = SetupColours::indigo();
        inner.setAlphaF(0.45f);
        QColor middle = SetupColours::cyan();
        middle.setAlphaF(0.25f);
        // The glow weakens from 0.45 at the centre to 0.25 at 0.6 of the radius, 66 of 110 pixels,
        // and is fully transparent at the rim, so the circle shows no edge.
        glow.setColorAt(0, inner);
        glow.setColorAt(0.6, middle);
        glow.setColorAt(1, Qt::transparent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(QRectF(0, 0, 220, 220));
        // Centres the 104-pixel symbol in the 220-pixel picture: (220 - 104) / 2 = 58.
        SymbolIcons::icon(QStringLiteral("photo.stack.fill")).paint(&painter, QRect(58, 58, 104, 104));
    }
    hero->setPixmap(picture);
    column->addWidget(hero, 0, Qt::AlignHCenter);

    column->addWidget(onboardingTitle(QStringLiteral("Your whole photo library.\nYours, offline."), 40, "welcomeTitle", page));
    auto* subtitle = onboardingText(onScreen("Pelorin Photos keeps a complete copy of your iCloud Photos library on "
                                             "this Mac, and analyzes it privately on-device.")
                                        .arg(libraryFolderText()),
                                    "welcomeText", page, 1.25);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(subtitle);

    getStartedButton_ = new OnboardingButton(QStringLiteral("Get started"), QStringLiteral("arrow.right"),
                                          "getStartedButton", page);
    connect(getStartedButton_, &QPushButton::clicked, this, [this] { setStep(kPhotosStep); });
    column->addWidget(getStartedButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

// Creates the controls for all outcomes of photosActionFor() side by side; updatePhotosPage() then
// leaves visible just those of the current one. A control added here needs a line there too.
QWidget* OnboardingView::makePhotosPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("photosPage"));
    auto* column = onboardingColumn(page);
    column->addStretch(1);
    column->addWidget(onboardingStepIcon(QStringLiteral("photo.on.rectangle.angled"), page), 0, Qt::AlignHCenter);
    column->addWidget(onboardingTitle(onScreen("Allow Photos access"), 34, "photosTitle", page));
    auto* explanation = onboardingText(onScreen("Pelorin reads your library through Photos so it can back up every "
                                                "photo and video, with edits, Live Photo videos and album membership.")
                                           .arg(libraryFolderText()),
                                       "photosText", page, 1.25);
    explanation->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(explanation);

    auto* note = new BaseBox(16, "downloadNote", page);
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(16, 16, 16, 16);
    auto* noteIcon = folderSymbol(note);
    noteRow->addWidget(noteIcon, 0, Qt::AlignTop);
    auto* noteText = new QLabel(onScreen("Originals download from iCloud even when Optimize Storage is on. A large "
                                         "library can take a while the first time."),
                                note);
    noteText->setObjectName(QStringLiteral("downloadNoteText"));
    noteText->setWordWrap(true);
    noteRow->addWidget(noteText, 1);
    column->addWidget(note);

    photosMessage_ = onboardingText(QString(), "photosMessage", page);
    onboardingColour(photosMessage_, SetupColours::orange());
    column->addWidget(photosMessage_);

    continueButton_ =
        new OnboardingButton(QStringLiteral("Continue"), QStringLiteral("arrow.right"), "continueButton", page);
    connect(continueButton_, &QPushButton::clicked, this, [this] { setStep(kDestinationStep); });
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);

    openFolderButton_ =
        new OnboardingButton(QStringLiteral("Open folder"), QStringLiteral("folder"), "openPhotosFolderButton", page);
    connect(openFolderButton_, &QPushButton::clicked, this,
            [this] { services_.folderOpener.openFolder(services_.photoLibraryFolder); });
    column->addWidget(openFolderButton_, 0, Qt::AlignHCenter);
    checkAgainButton_ = new QPushButton(QStringLiteral("Check access again"), page);
    checkAgainButton_->setObjectName(QStringLiteral("checkAgainButton"));
    // The same check that runs when the application becomes active, for a change made without
    // leaving the window.
    connect(checkAgainButton_, &QPushButton::clicked, this, &OnboardingView::refreshPhotosAccess);
    column->addWidget(checkAgainButton_, 0, Qt::AlignHCenter);
    permissionsText_ = onboardingText(
        QStringLiteral("Pelorin Photos reads your photo library straight from its folder, and access to it is turned "
                       "off there. Open the folder, make sure your account can read it, and allow access in "
                       ".pelorin-photo-library/authorization.json (status 3), then return here."),
        "permissionsText", page);
    permissionsText_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(permissionsText_);

    restrictedText_ = onboardingText(onScreen("Photos access is restricted by this Mac's policy. Contact the Mac "
                                              "administrator to allow access."),
                                     "restrictedText", page);
    onboardingColour(restrictedText_, SetupColours::orange());
    column->addWidget(restrictedText_);

    allowButton_ = new OnboardingButton(onScreen("Allow Photos access"), QStringLiteral("photo.badge.checkmark"),
                                     "allowAccessButton", page);
    connect(allowButton_, &QPushButton::clicked, this, &OnboardingView::requestAccess);
    column->addWidget(allowButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

QWidget* OnboardingView::makeDestinationPage() {
    // What explains the choice scrolls; what makes it stays in sight below,
    // however small the window.
    auto* whole = new QWidget;
    whole->setObjectName(QStringLiteral("destinationPage"));
    auto* split = new QVBoxLayout(whole);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(16);
    auto* scroll = new QScrollArea(whole);
    scroll->setObjectName(QStringLiteral("destinationExplanation"));
    // The page takes the width of the viewport, so its texts wrap to fit; that is why the
    // horizontal scroll bar can stay off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* column = onboardingColumn(page);
    column->addWidget(onboardingStepIcon(QStringLiteral("externaldrive.fill"), page), 0, Qt::AlignHCenter);
    destinationTitle_ = onboardingTitle(QString(), 34, "destinationTitle", page);
    column->addWidget(destinationTitle_);
    auto* explanation = onboardingText(onScreen("Pick any folder you can write to: an internal disk, an external "
                                                "drive, a NAS share, or a cloud-synced folder such as iCloud Drive, "
                                                "Dropbox or Google Drive."),
                                       "destinationText", page, 1.25);
    explanation->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(explanation);

    column->addWidget(new PhotosMetadataSetupView(model_, services_, page));
    column->addStretch(1);
    scroll->setWidget(page);
    // The screen's background shows through (setWidget turns the fill on).
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    split->addWidget(scroll, 1);

    auto* actions = new QWidget(whole);
    actions->setObjectName(QStringLiteral("destinationActions"));
    // From here on `column` and `page` stand for the fixed area below the scrolling part, so what
    // is added next does not scroll away.
    column = new QVBoxLayout(actions);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    page = actions;
    folderCapsule_ = new BaseBox(20, "folderCapsule", page);
    auto* capsuleRow = new QHBoxLayout(folderCapsule_);
    capsuleRow->setContentsMargins(18, 12, 18, 12);
    auto* folderIcon = folderSymbol(folderCapsule_);
    capsuleRow->addWidget(folderIcon);
    folderPath_ = new ElidedPathLabel(folderCapsule_);
    folderPath_->setObjectName(QStringLiteral("folderPath"));
    QFont headline = folderPath_->font();
    headline.setBold(true);
    folderPath_->setFont(headline);
    capsuleRow->addWidget(folderPath_, 1);
    column->addWidget(folderCapsule_);

    // Created without title or symbol: both depend on whether the model has storage already, and
    // updateDestinationPage() sets them.
    useFolderButton_ = new OnboardingButton(QString(), QString(), "useFolderButton", page);
    connect(useFolderButton_, &QPushButton::clicked, this, &OnboardingView::startBackup);
    column->addWidget(useFolderButton_, 0, Qt::AlignHCenter);
    moreDrivesHint_ = onboardingText(QStringLiteral("Next you'll choose which dates to copy here and see whether they fit. You "
                                          "can add more drives later, for example one per year range."),
                           "moreDrivesHint", page);
    moreDrivesHint_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(moreDrivesHint_);
    // Does the same as the large button below. Which of the two is shown depends on whether
    // folder_ is set.
    chooseDifferentButton_ = new LinkButton(QStringLiteral("Choose a different folder…"), "chooseDifferentFolderButton", page);
    connect(chooseDifferentButton_, &QPushButton::clicked, this, &OnboardingView::chooseFolder);
    column->addWidget(chooseDifferentButton_, 0, Qt::AlignHCenter);

    chooseFolderButton_ = new OnboardingButton(QStringLiteral("Choose folder…"), QStringLiteral("folder.badge.plus"),
                                            "chooseFolderButton", page);
    connect(chooseFolderButton_, &QPushButton::clicked, this, &OnboardingView::chooseFolder);
    column->addWidget(chooseFolderButton_, 0, Qt::AlignHCenter);

    destinationMessage_ = onboardingText(QString(), "destinationMessage", page);
    onboardingColour(destinationMessage_, SetupColours::red());
    column->addWidget(destinationMessage_);
    split->addWidget(actions);
    return whole;
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for instance when a minimized window
    // returns; it must not move the user to another step.
    if (event->spontaneous()) return;
    // Goes first so that the model's access flag is up to date when it is tested below.
    refreshPhotosAccess();
    // The folder library reads as authorized before the user was ever asked,
    // so access alone does not mean an earlier start got this far: only a
    // destination chosen then does. A first start always welcomes the user
    // and names the folder it backs up.
    if (const auto& destination = model_.destination()) {
        folder_ = *destination;
        updateDestinationPage();
        // Without access the folder is remembered, but the user stays on the current page and
        // still has to pass the photos page.
        if (model_.photosAuthorized()) setStep(kDestinationStep);
    }
}

// Reads the status afresh and passes it to the model, where only full authorization counts as
// access. It runs when the view is shown, when the application becomes active, on the check button
// and after a refused request.
void OnboardingView::refreshPhotosAccess() {
    photosStatus_ = model_.environment().photoLibrary.authorizationStatus();
    model_.setPhotosAuthorized(photosStatus_ == photos::AuthorizationStatus::authorized);
    // Moves on only from the photos page; a user still on the welcome page stays there even though
    // access is granted.
    if (model_.photosAuthorized() && step_ == kPhotosStep) {
        // Both pages share message_, so a notice about missing access would otherwise turn up on
        // the destination page.
        message_.reset();
        setStep(kDestinationStep);
    }
    // Needed even when the step did not change, since the new status can call for other controls.
    updatePhotosPage();
}

void OnboardingView::requestAccess() {
    // One request at a time: the flag is set here and cleared in finishAccessRequest(), both on
    // the main thread, so it needs no lock.
    if (requestingAccess_) return;
    requestingAccess_ = true;
    message_.reset();
    // Shows the waiting text and disables the button before the worker starts.
    updatePhotosPage();
    photos::PhotoLibrary& library = model_.environment().photoLibrary;
    // The previous request, if any, has answered (`requestingAccess_` was
    // false); joining it here costs nothing.
    requestWorker_ = std::jthread([&library, receiver = receiver_, this] {
        // Stays false if the request throws, so a failure takes the same path as a refusal.
        bool granted = false;
        try {
            granted = PhotoKitSource::requestAccess(library);
        } catch (const std::exception&) {
            // A library that cannot record the answer has not granted access.
        }
        receiver->post([this, granted] { finishAccessRequest(granted); });
    });
}

void OnboardingView::finishAccessRequest(bool granted) {
    model_.setPhotosAuthorized(granted);
    // Cleared before the page updates below, which would otherwise keep the button disabled and
    // waiting.
    requestingAccess_ = false;
    if (granted) {
        setStep(kDestinationStep);
    } else {
        // The status is read again before the message is chosen, because `granted` alone does not
        // tell a restricted library from one that is switched off.
        refreshPhotosAccess();
        message_ = photosStatus_ == photos::AuthorizationStatus::restricted
                       ? onScreen("This Mac restricts Photos access.")
                       : onScreen("Photos access is off. Open the folder below to enable it.");
    }
    // The refresh above ran before message_ was set, so the page has to be updated once more to
    // show it.
    updatePhotosPage();
    // Sent last, so that a listener finds the flag, step and message in their final state.
    Q_EMIT accessRequestFinished();
}

void OnboardingView::chooseFolder() {
    const std::optional<std::filesystem::path> chosen = services_.folderPicker.chooseFolder(
        QStringLiteral("Use Folder"), QStringLiteral("Choose where Pelorin Photos keeps your backup."));
    // A cancelled dialog keeps the earlier folder and any message.
    if (!chosen) return;
    folder_ = *chosen;
    // The message may be about the folder just replaced.
    message_.reset();
    updateDestinationPage();
}

// Has two paths. Without a storage controller the model takes the folder as its first destination,
// directly and on this thread; with one, the folder is registered through the hub on a worker, and
// the returned step finishes on the main thread. Without a folder, or while one is being
// registered, nothing happens.
void OnboardingView::startBackup() {
    if (!folder_ || registering_) return;
    NativeStorageController* storage = model_.storage();
    if (!storage) {
        try {
            // On success nothing is left to do here; a failure puts the error's text on the page
            // and lets the user choose again.
            model_.addFirstDestination(*folder_);
        } catch (const std::exception& error) {
            message_ = QStringLiteral("That folder couldn't be used: ") + QString::fromUtf8(error.what());
            updateDestinationPage();
        }
        return;
    }
    // Registering reads the drive, which may be a share that stopped
    // answering: it runs on the storage worker, as the Backup page's does.
    registering_ = true;
    message_.reset();
    updateDestinationPage();
    StorageHub& hub = storage->hub();
    std::shared_ptr<const VolumeInfoSource> volumes = storage->services().volumeInfo;
    // The folder is copied because the user can choose another one while this is registered. The
    // weak pointer to alive_ lets the final step find out whether the view still exists.
    StorageTasks::of(*storage).run([&hub, volumes, folder = *folder_, storage, model = &model_,
                                    alive = std::weak_ptr<int>(alive_),
                                    this](std::stop_token) -> StorageTasks::MainThreadStep {
        // Serves as both result and text: empty means the folder was registered.
        std::optional<QString> failure;
        try {
            hub.addDestination(folder, NativeStorageController::suggestedName(folder, *volumes));
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Runs only while the controller, and so the model, lives.
        return [storage, model, alive, failure, this] {
            // Done before the view is checked: the destination has been added whether or not the
            // view is still there, and these calls use only the controller and the model.
            if (!failure) {
                storage->refresh();
                model->setSection(AppModel::Section::backup);
            }
            // Tested after the calls above, so it also covers a view that goes away during them.
            // Below this line members of the view are used.
            if (alive.expired()) return;
            registering_ = false;
            if (failure) message_ = QStringLiteral("That folder couldn't be used: ") + *failure;
            updateDestinationPage();
        };
    });
}

QString OnboardingView::libraryFolderText() const {
    return QString::fromStdString(services_.photoLibraryFolder.string());
}

// The single place where step_ changes. Asking for the current step does nothing, so there is no
// animation and no signal.
void OnboardingView::setStep(int step) {
    if (step == step_) return;
    // Set before the two updates below, which show message_ only on the page of the current step.
    step_ = step;
    // Keeps the index on the last page for a higher step, while step_ and the signal carry the
    // full number.
    const int page = std::min(step, kDestinationStep);
    animateTransition(pages_->currentIndex(), page);
    dots_->setCurrent(page);
    updatePhotosPage();
    updateDestinationPage();
    Q_EMIT stepChanged(step_);
}

void OnboardingView::animateTransition(int from, int to) {
    if (from == to) return;
    // Nobody would see the animation, so the page is switched at once.
    if (!isVisible()) {
        pages_->setCurrentIndex(to);
        return;
    }
    // The old page, as a picture, moves out to the leading edge and fades;
    // the new one comes in from the trailing edge and fades in.
    QWidget* oldPage = pages_->widget(from);
    auto* leaving = new QLabel(pages_);
    // Taken before the switch. The stack shows one page at a time, so the old page can move out
    // only as a picture laid over the new one.
    leaving->setPixmap(oldPage->grab());
    leaving->setGeometry(oldPage->geometry());
    pages_->setCurrentIndex(to);
    QWidget* newPage = pages_->widget(to);
    leaving->show();
    leaving->raise();

    // A quarter of the width: with pages 640 wide, the old picture moves 160 pixels to the left
    // while the new page starts 160 pixels to the right of its place.
    const int shift = pages_->width() / 4;
    auto* group = new QParallelAnimationGroup(this);
    // Each animation becomes a child of the group, so they all start together and are deleted with
    // it.
    const auto slide = [group](QObject* target, const QByteArray& property, const QVariant& start,
                               const QVariant& end) {
        auto* animation = new QPropertyAnimation(target, property, group);
        animation->setDuration(kPageTransitionMilliseconds);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setStartValue(start);
        animation->setEndValue(end);
        group->addAnimation(animation);
    };
    // Read after the switch, as both movements are measured from where the new page rests.
    const QPoint home = newPage->pos();
    slide(leaving, "pos", home, home - QPoint(shift, 0));
    slide(newPage, "pos", home + QPoint(shift, 0), home);
    auto* leavingOpacity = new QGraphicsOpacityEffect(leaving);
    leaving->setGraphicsEffect(leavingOpacity);
    slide(leavingOpacity, "opacity", 1.0, 0.0);
    auto* arrivingOpacity = new QGraphicsOpacityEffect(newPage);
    newPage->setGraphicsEffect(arrivingOpacity);
    slide(arrivingOpacity, "opacity", 0.0, 1.0);
    // Removes the picture, and takes the opacity effect off the page so that it is drawn directly
    // again. The final move puts the page exactly at its resting place.
    connect(group, &QAbstractAnimation::finished, this, [leaving, newPage, home] {
        leaving->deleteLater();
        newPage->setGraphicsEffect(nullptr);
        newPage->move(home);
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Shows the controls of exactly one action. For example, denied access gives the folder button,
// the check button and their explanation, and hides the continue and allow buttons. message_
// appears only while this is the current step, as the destination page uses it too.
void OnboardingView::updatePhotosPage() {
    const PhotosAction action = photosActionFor(model_.photosAuthorized(), photosStatus_);
    photosMessage_->setVisible(message_.has_value() && step_ == kPhotosStep);
    photosMessage_->setText(step_ == kPhotosStep ? message_.value_or(QString()) : QString());
    continueButton_->setVisible(action == PhotosAction::continueOn);
    openFolderButton_->setVisible(action == PhotosAction::openFolder);
    checkAgainButton_->setVisible(action == PhotosAction::openFolder);
    permissionsText_->setVisible(action == PhotosAction::openFolder);
    restrictedText_->setVisible(action == PhotosAction::restricted);
    allowButton_->setVisible(action == PhotosAction::request);
    allowButton_->setText(requestingAccess_ ? QStringLiteral("Waiting for permission…")
                                            : onScreen("Allow Photos access"));
    // Disabling it also dims it, through the button's changeEvent().
    allowButton_->setEnabled(!requestingAccess_);
}

void OnboardingView::updateDestinationPage() {
    // The presence of a storage controller decides the wording here, just as it decides the path
    // taken in startBackup().
    const bool native = model_.storage() != nullptr;
    destinationTitle_->setText(native ? QStringLiteral("Add your first backup destination")
                                      : QStringLiteral("Choose where to keep your backup"));
    // With a folder, the page shows its path, the button to use it and the link to change it;
    // without one, only the large choose button remains. These lines have to stay in step, or both
    // ways of choosing would appear at once.
    folderCapsule_->setVisible(folder_.has_value());
    folderPath_->setFullText(folder_ ? QString::fromStdString(folder_->string()) : QString());
    useFolderButton_->setVisible(folder_.has_value());
    useFolderButton_->setEnabled(!registering_);
    useFolderButton_->setText(native ? QStringLiteral("Use This Destination") : QStringLiteral("Start Backup"));
    useFolderButton_->setIcon(
        SymbolIcons::icon(native ? QStringLiteral("externaldrive.badge.plus") : QStringLiteral("play.fill")));
    moreDrivesHint_->setVisible(folder_.has_value() && native);
    chooseDifferentButton_->setVisible(folder_.has_value());
    chooseFolderButton_->setVisible(!folder_.has_value());
    // Compares with >= because setStep() shows this page for higher steps as well.
    destinationMessage_->setVisible(message_.has_value() && step_ >= kDestinationStep);
    destinationMessage_->setText(step_ >= kDestinationStep ? message_.value_or(QString()) : QString());
}

// Returns the first button of the current step that is neither hidden nor disabled, so the order
// in the lists is the order of preference. It is null while access is being asked for, while a
// folder is being registered or when access is restricted, and Return then does nothing.
QPushButton* OnboardingView::currentPrimaryButton() const {
    const QList<QPushButton*> candidates =
        step_ == kWelcomeStep  ? QList<QPushButton*>{getStartedButton_}
        : step_ == kPhotosStep ? QList<QPushButton*>{continueButton_, openFolderButton_, allowButton_}
                               : QList<QPushButton*>{useFolderButton_, chooseFolderButton_};
    for (QPushButton* button : candidates) {
        // isHidden() looks at the button's own flag, which the update methods set, and not at
        // whether its page is on screen.
        if (!button->isHidden() && button->isEnabled()) return button;
    }
    return nullptr;
}

void OnboardingView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opaque window colour goes first; the two gradients above it are translucent and let it
    // show through, which suits both light and dark palettes.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QLinearGradient wash(rect().topLeft(), rect().bottomRight());
    QColor indigo = SetupColours::indigo();
    indigo.setAlphaF(0.35f);
    QColor cyan = SetupColours::cyan();
    cyan.setAlphaF(0.15f);
    wash.setColorAt(0, indigo);
    wash.setColorAt(0.5, cyan);
    wash.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), wash);
    // A large soft light towards the top right, standing in for a blurred
    // 520-point circle.
    const QPointF centre = QPointF(rect().center()) + QPointF(220, -220);
    QRadialGradient light(centre, 260 + 140);
    QColor glow = SetupColours::indigo();
    glow.setAlphaF(0.35f);
    QColor fade = SetupColours::cyan();
    fade.setAlphaF(0.18f);
    light.setColorAt(0, glow);
    // With a radius of 400 this stop lies 220 pixels from the centre; beyond it the light fades to
    // nothing, so no edge is visible.
    light.setColorAt(0.55, fade);
    light.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), light);
}

} // namespace pelorin
