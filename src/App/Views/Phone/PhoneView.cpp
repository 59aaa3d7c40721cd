/*
 * Builds a scrolling page of cards once, then keeps it in step with the model by changing texts
 * and visibility instead of rebuilding, except for the phone rows, which are made afresh. Button
 * clicks and the switch only call the model; its change signals come back through update(), which
 * runs updatePairing() and updatePairedPhones(). A one-second timer separately reruns
 * updateCountdown(), the one part that changes with time alone. The static functions turn plain
 * values into texts or a QR image and touch no widget. The widget fields are filled by the
 * constructor and its make functions, so update() may run only after them.
 */
#include "App/Views/Phone/PhoneView.h"

#include "App/Views/Components/LabelColours.h"

#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"
#include "App/Views/Components/GlassCard.h"
#include "App/Views/Components/SymbolIcons.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "Platform/Time/WallClock.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <qrencode.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>
#include <memory>

namespace pelorin {

namespace {

// Pixels per module in the generated image. QRPanel then scales that image to fit its inner
// square, so this sets the resolution and not the size on screen.
constexpr int kQRScale = 12;
constexpr int kQRQuietModules = 2;
// Side of the square left for the code. The panel itself is 28 pixels larger, which gives the
// 14-pixel white margin that paintEvent() cuts off on each side.
constexpr int kQRPanel = 240;
const QColor kOrange(255, 149, 0);
const QColor kGreen(52, 199, 89);

// Makes a label owned by `parent`. `pointDelta` is added to the default font's point size, so 1 is
// slightly larger and -1 slightly smaller; a null `name` leaves the label without an object name.
QLabel* label(const QString& text, const char* name, QWidget* parent, qreal pointDelta = 0, bool bold = false) {
    auto* l = new QLabel(text, parent);
    if (name) l->setObjectName(QString::fromLatin1(name));
    // Names of phones come from outside: never read as markup.
    l->setTextFormat(Qt::PlainText);
    QFont font = l->font();
    if (pointDelta != 0) font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setBold(bold);
    l->setFont(font);
    return l;
}

QLabel* symbol(const char* name, int size, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(SymbolIcons::icon(QString::fromLatin1(name)).pixmap(size, size));
    // Small symbols still take 28 pixels, so an 18 or 22 pixel icon is centred in an equal width,
    // while the 44 pixel one keeps its own.
    l->setFixedWidth(std::max(size, 28));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent, bool prominent = false) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setDefault(prominent);
    return b;
}

/// The white rounded panel the QR code sits on.
class QRPanel final : public QLabel {
public:
    explicit QRPanel(QWidget* parent) : QLabel(parent) {
        setObjectName(QStringLiteral("pairingQR"));
        setFixedSize(kQRPanel + 28, kQRPanel + 28);
        setAlignment(Qt::AlignCenter);
    }

protected:
    // Draws everything itself and never calls QLabel's painting, so a text or pixmap set on the
    // label would not appear. With no image, a faded symbol takes the code's place.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(rect(), 18, 18);
        // The panel is 268 pixels square, so taking 14 from each side leaves the 240 pixel square
        // for the code.
        const QRect inner = rect().adjusted(14, 14, -14, -14);
        if (!image_.isNull()) {
            // Modules stay sharp: no smoothing when scaled down.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            // Keeps the code square and centres it. An image of 348 pixels, for example, is drawn
            // at 240 by 240 and fills the inner square exactly.
            const QSize fitted = image_.size().scaled(inner.size(), Qt::KeepAspectRatio);
            const QRect target(inner.x() + (inner.width() - fitted.width()) / 2,
                               inner.y() + (inner.height() - fitted.height()) / 2, fitted.width(), fitted.height());
            painter.drawImage(target, image_);
        } else {
            const QPixmap placeholder = SymbolIcons::icon(QStringLiteral("qrcode")).pixmap(120, 120);
            painter.setOpacity(0.6);
            // Half of the 120 pixel symbol is subtracted from the centre, since drawPixmap() takes
            // the top left corner.
            painter.drawPixmap(inner.center() - QPoint(60, 60), placeholder);
        }
    }

public:
    // A null image is valid and brings the placeholder back. The repaint has to be requested here,
    // because QLabel knows nothing of this field.
    void setImage(QImage image) {
        image_ = std::move(image);
        QLabel::update();
    }
    bool hasImage() const { return !image_.isNull(); }

private:
    QImage image_;
};

} // namespace

PhoneView::PhoneView(AppModel& model, const WallClock& clock, std::string locale, QWidget* parent)
    : QScrollArea(parent), model_(model), clock_(clock), locale_(std::move(locale)) {
    setObjectName(QStringLiteral("PhoneView"));
    setWindowTitle(onScreen("iPhone"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the viewport's width constant while cards appear and
    // disappear, so the page doesn't shift sideways.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* outer = new QWidget(this);
    auto* centring = new QHBoxLayout(outer);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(outer);
    page->setMaximumWidth(720);
    centring->addStretch(1);
    // The large stretch gives the page nearly all the width until it reaches its 720 pixel
    // maximum; the two outer stretches then share what is left and centre it.
    centring->addWidget(page, 100);
    centring->addStretch(1);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(makeConnectCard());
    column->addWidget(makePairingCard());
    phonesCard_ = new GlassCard(16, page);
    phonesCard_->setObjectName(QStringLiteral("pairedPhonesCard"));
    phonesCard_->addContent(label(onScreen("Paired iPhones"), nullptr, phonesCard_, 1, true));
    // Holds just the device rows. The heading above sits outside this layout, so
    // updatePairedPhones() can empty it without losing the title.
    phoneRows_ = new QVBoxLayout;
    phoneRows_->setSpacing(0);
    phonesCard_->contentLayout()->addLayout(phoneRows_);
    column->addWidget(phonesCard_);
    column->addWidget(makeExplainerCard());
    column->addStretch(1);
    // Comes after the layouts are in place, as QScrollArea requires of a widget handed to it. From
    // here on the scroll area owns `outer` and everything in it.
    setWidget(outer);

    // Runs for the page's whole life. updateCountdown() returns at once when no invite is open, so
    // the timer needs no starting or stopping with invites.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &PhoneView::updateCountdown);
    tick_->start();
    // The list works only while these signals share one signature, because its elements must have
    // the same type. A signal with other parameters needs its own connect().
    for (auto signal : {&AppModel::serveToPhoneChanged, &AppModel::serverRunningChanged,
                        &AppModel::currentInviteChanged, &AppModel::lastPairedDeviceNameChanged,
                        &AppModel::pairedDevicesChanged})
        connect(&model_, signal, this, &PhoneView::update);
    // The first fill. Signals only report later changes, so without this the page would stay
    // blank, with all three pairing states showing, until the model changed.
    update();
}

QWidget* PhoneView::makeConnectCard() {
    // Created without a parent; adding it to the page's column gives it one, and with that an
    // owner.
    auto* card = new GlassCard(24);
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    row->addWidget(symbol("iphone", 44, card));
    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(label(onScreen("Connect your iPhone"), nullptr, card, 6, true));
    status_ = label(QString(), "phoneStatus", card);
    setSecondaryLabel(status_);
    text->addWidget(status_);
    row->addLayout(text);
    row->addStretch(1);
    serveSwitch_ = new QCheckBox(card);
    serveSwitch_->setObjectName(QStringLiteral("serveToPhoneSwitch"));
    serveSwitch_->setAccessibleName(onScreen("Serve to iPhone"));
    // The switch never decides its own state: it passes the wish to the model, and update() sets
    // it from what the model then says. The comparison drops a toggle that already agrees with the
    // model.
    connect(serveSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_.serveToPhone()) model_.setServeToPhone(on);
    });
    row->addWidget(serveSwitch_);
    card->contentLayout()->addLayout(row);
    return card;
}

// Builds all three states side by side in one card. updatePairing() later shows exactly one of
// them, so each state's widgets live as long as the page and keep their connections.
QWidget* PhoneView::makePairingCard() {
    pairingCard_ = new GlassCard(24);
    pairingCard_->setObjectName(QStringLiteral("pairingCard"));

    // State 1: an open invite.
    inviteState_ = new QWidget(pairingCard_);
    auto* inviteRow = new QHBoxLayout(inviteState_);
    inviteRow->setContentsMargins(0, 0, 0, 0);
    inviteRow->setSpacing(28);
    // Kept in a QLabel field because the header doesn't know QRPanel, which is local to this
    // source file; updatePairing() casts it back.
    qr_ = new QRPanel(inviteState_);
    inviteRow->addWidget(qr_, 0, Qt::AlignTop);
    auto* details = new QVBoxLayout;
    details->setSpacing(14);
    auto* scan = label(onScreen("Open Pelorin on your iPhone and scan this code."), nullptr, inviteState_, 1, true);
    scan->setWordWrap(true);
    details->addWidget(scan);
    securityCode_ = label(QString(), "securityCode", inviteState_);
    // Replaces the font that label() set, so a size or weight passed there would be lost here.
    securityCode_->setFont(QFont(QStringLiteral("monospace")));
    securityCode_->setToolTip(onScreen("Your iPhone shows the same code after pairing. The connection is encrypted "
                                       "and only works with this Mac."));
    details->addWidget(securityCode_);
    countdown_ = label(QString(), "pairingCountdown", inviteState_);
    details->addWidget(countdown_);
    // Shares its place with the countdown, as "New code" does with "Cancel": updateCountdown()
    // shows the first of each pair while the invite is valid and the other afterwards, or the
    // reverse.
    expired_ = label(QStringLiteral("This code has expired"), "pairingExpired", inviteState_);
    setLabelColour(expired_, kOrange);
    details->addWidget(expired_);
    auto* buttons = new QHBoxLayout;
    cancelButton_ = button(QStringLiteral("Cancel"), "cancelPairingButton", inviteState_);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { model_.cancelPairing(); });
    newCodeButton_ = button(QStringLiteral("New code"), "newCodeButton", inviteState_, true);
    // The same call starts a first code, replaces an expired one and pairs another phone. The
    // handler changes no widget; the card follows when the model reports its new invite.
    connect(newCodeButton_, &QPushButton::clicked, this, [this] { model_.beginPairing(); });
    buttons->addWidget(cancelButton_);
    buttons->addWidget(newCodeButton_);
    buttons->addStretch(1);
    details->addLayout(buttons);
    details->addStretch(1);
    inviteRow->addLayout(details, 1);
    pairingCard_->addContent(inviteState_);

    // State 2: a phone has just paired.
    pairedState_ = new QWidget(pairingCard_);
    auto* pairedRow = new QHBoxLayout(pairedState_);
    pairedRow->setContentsMargins(0, 0, 0, 0);
    pairedRow->setSpacing(16);
    pairedRow->addWidget(symbol("checkmark.seal.fill", 22, pairedState_));
    pairedName_ = label(QString(), "pairedName", pairedState_, 3, true);
    setLabelColour(pairedName_, kGreen);
    pairedRow->addWidget(pairedName_);
    pairedRow->addStretch(1);
    auto* another = button(QStringLiteral("Pair another"), "pairAnotherButton", pairedState_);
    connect(another, &QPushButton::clicked, this, [this] { model_.beginPairing(); });
    pairedRow->addWidget(another);
    pairingCard_->addContent(pairedState_);

    // State 3: nothing open.
    idleState_ = new QWidget(pairingCard_);
    auto* idleRow = new QHBoxLayout(idleState_);
    idleRow->setContentsMargins(0, 0, 0, 0);
    auto* idleText = new QVBoxLayout;
    idleText->setSpacing(4);
    idleText->addWidget(label(onScreen("Pair a new iPhone"), nullptr, idleState_, 1, true));
    // Fixed text, not derived from an invite. The countdown uses the invite's own expiry, so a
    // change to how long codes last has to be made here as well.
    auto* validity = label(QStringLiteral("A code is valid for 10 minutes."), nullptr, idleState_);
    setSecondaryLabel(validity);
    idleText->addWidget(validity);
    idleRow->addLayout(idleText);
    idleRow->addStretch(1);
    auto* pairNew = button(onScreen("Pair new iPhone"), "pairNewButton", idleState_, true);
    pairNew->setIcon(SymbolIcons::icon(QStringLiteral("qrcode.viewfinder")));
    connect(pairNew, &QPushButton::clicked, this, [this] { model_.beginPairing(); });
    idleRow->addWidget(pairNew);
    pairingCard_->addContent(idleState_);
    return pairingCard_;
}

// Nothing on this card depends on the model, so no field points at its labels and update() leaves
// it alone.
QWidget* PhoneView::makeExplainerCard() {
    auto* card = new GlassCard(16);
    card->setObjectName(QStringLiteral("explainerCard"));
    card->contentLayout()->setSpacing(10);
    auto* heading = new QHBoxLayout;
    heading->addWidget(symbol("wifi", 18, card));
    heading->addWidget(label(QStringLiteral("How it connects"), nullptr, card, 1, true));
    heading->addStretch(1);
    card->contentLayout()->addLayout(heading);
    auto* how = label(onScreen("On the same Wi-Fi, your iPhone finds this Mac automatically. Away from home, install "
                               "Tailscale on this Mac and your iPhone, then pair as usual."),
                      nullptr, card);
    how->setWordWrap(true);
    card->addContent(how);
    auto* safety = label(onScreen("Everything between your iPhone and this Mac is encrypted (TLS 1.3), and the iPhone "
                                  "only accepts this Mac's own certificate from the pairing code. Each iPhone also "
                                  "gets its own key and every request is signed. Unpairing a phone revokes its "
                                  "access."),
                         nullptr, card);
    safety->setWordWrap(true);
    setSecondaryLabel(safety);
    card->addContent(safety);
    return card;
}

// The order matters: a switch that is off wins over the server's state, so "Starting…" appears
// only when serving is wanted but not running yet.
QString PhoneView::statusLine(bool serveToPhone, bool serverRunning, const QString& computerName) {
    if (!serveToPhone) return QStringLiteral("Off. Paired phones can't see this library.");
    if (!serverRunning) return QStringLiteral("Starting\u2026");
    return QStringLiteral("Serving your library from ") + computerName;
}

QString PhoneView::countdownText(double seconds) {
    // Rounding up means a started second still counts: 599.2 seconds gives 600 and "10:00", 59.1
    // gives "1:00" and 0.3 gives "0:01".
    const double rounded = std::ceil(seconds);
    // Finiteness is checked before the conversion, because casting an infinity or NaN to an
    // integer is undefined. Those and negative values show as "0:00".
    const long long n = std::isfinite(rounded) ? std::max(0LL, static_cast<long long>(rounded)) : 0;
    return QString::asprintf("Expires in %lld:%02lld", n / 60, n % 60);
}

QString PhoneView::lastSeenText(const Catalog::Device& device, Date now, const std::string& locale) {
    if (!device.lastSeenAt) return QStringLiteral("Paired, not seen yet");
    // The largest unit that is at least one, as the system's relative
    // formatter picks it; the past is negative.
    const double difference = device.lastSeenAt->timeIntervalSince(now);
    const double magnitude = std::fabs(difference);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Must stay in descending order, since the loop takes the first unit that fits. Months and
    // years are fixed at 30 and 365 days, not calendar lengths.
    constexpr Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                              {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                              {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
    // The fallback for anything under a minute, in whole seconds.
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = std::trunc(magnitude);
    for (const Step& step : steps)
        if (magnitude >= step.seconds) {
            unit = step.unit;
            // Truncates instead of rounding, so a unit counts only once it is complete: 10,000
            // seconds is 2 hours (2.77) and 13 days is 1 week (1.86).
            amount = std::trunc(magnitude / step.seconds);
            break;
        }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale(locale.c_str()), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    icu::UnicodeString text;
    // ICU reads a negative amount as the past, so -2 hours becomes "2 hours ago" in English. It
    // may also choose a word such as "yesterday" for -1 day.
    if (U_SUCCESS(status)) formatter.format(difference < 0 ? -amount : amount, unit, text, status);
    // Covers both a formatter that could not be made and a failed format() call, as they share one
    // status. The line then goes without a date.
    if (U_FAILURE(status)) return QStringLiteral("Last seen");
    std::string utf8;
    text.toUTF8String(utf8);
    return QStringLiteral("Last seen ") + QString::fromStdString(utf8);
}

// Each failure, an exception from url() or a code that can't be encoded, ends in a null image,
// which QRPanel shows as its placeholder.
QImage PhoneView::makeQRCode(const PairingInvite& invite) {
    std::string url;
    try {
        url = invite.url();
    } catch (const std::exception&) {
        return {};
    }
    // The library allocates the code, so its own QRcode_free must release it; the smart pointer
    // does so on every return. Version 0 lets the library pick the smallest size that holds the
    // link.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(url.size()), reinterpret_cast<const unsigned char*>(url.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return {};
    // The quiet zone is added on both sides: a code 25 modules wide becomes 29 modules, or 348
    // pixels.
    const int modules = code->width + 2 * kQRQuietModules;
    QImage image(modules * kQRScale, modules * kQRScale, QImage::Format_Grayscale8);
    // Starts all white, so the loops only have to paint dark modules and the quiet zone needs no
    // code of its own.
    image.fill(255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit of each byte says whether a module is dark; the others carry
            // libqrencode's own information about the module and must be masked off.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            // Shifts past the quiet zone: module (0, 0) starts at pixel (24, 24) and covers 12
            // pixels each way.
            const int left = (x + kQRQuietModules) * kQRScale, top = (y + kQRQuietModules) * kQRScale;
            for (int dy = 0; dy < kQRScale; ++dy) {
                uchar* line = image.scanLine(top + dy);
                std::fill(line + left, line + left + kQRScale, uchar(0));
            }
        }
    return image;
}

// Hides QWidget::update(), so calling it on a PhoneView refreshes the contents from the model and
// doesn't merely schedule a repaint.
void PhoneView::update() {
    const bool serving = model_.serveToPhone();
    status_->setText(statusLine(serving, model_.serverRunning(), AppModel::computerName()));
    {
        // Setting the box from code would otherwise emit toggled() and run the handler meant for
        // the user's clicks. The scope ends the blocking right after.
        const QSignalBlocker quiet(serveSwitch_);
        serveSwitch_->setChecked(serving);
    }
    pairingCard_->setVisible(serving);
    updatePairing();
    updatePairedPhones();
}

// Runs on each model signal, so it regenerates the QR image only when the invite has changed and
// sets the cheaper texts every time.
void PhoneView::updatePairing() {
    const std::shared_ptr<const PairingInvite>& invite = model_.currentInvite();
    // Compares the invites' contents, not their pointers, so an equal invite in a new object keeps
    // its image. Two absent invites also count as the same.
    const bool same = (invite && shownInvite_ && *invite == *shownInvite_) || (!invite && !shownInvite_);
    if (!same) {
        static_cast<QRPanel*>(qr_)->setImage(invite ? makeQRCode(*invite) : QImage());
        // Remembered even if no image could be made, so the same invite isn't encoded again at
        // each signal.
        shownInvite_ = invite;
    }
    // An open invite comes first, then the name of the phone just paired, then the idle state; the
    // three conditions exclude one another.
    inviteState_->setVisible(invite != nullptr);
    pairedState_->setVisible(!invite && model_.lastPairedDeviceName());
    idleState_->setVisible(!invite && !model_.lastPairedDeviceName());
    if (model_.lastPairedDeviceName()) pairedName_->setText(*model_.lastPairedDeviceName() + QStringLiteral(" is paired"));
    const std::optional<CertificatePin> pin = model_.server().certificatePin();
    securityCode_->setVisible(pin.has_value());
    if (pin) securityCode_->setText(QStringLiteral("Security code ") + QString::fromStdString(pin->displayCode()));
    // Sets the valid or expired widgets at once, instead of leaving the last invite's up until the
    // next tick.
    updateCountdown();
}

void PhoneView::updateCountdown() {
    const std::shared_ptr<const PairingInvite>& invite = model_.currentInvite();
    if (!invite) return;
    const double remaining = invite->expiresAt.timeIntervalSince(Date::now(clock_));
    // Exactly zero counts as expired. As the text rounds up, the countdown ends at "0:01" and then
    // gives way to the expired message.
    const bool valid = remaining > 0;
    countdown_->setVisible(valid);
    if (valid) countdown_->setText(countdownText(remaining));
    expired_->setVisible(!valid);
    cancelButton_->setVisible(valid);
    newCodeButton_->setVisible(!valid);
}

// Rebuilds all rows. The timer doesn't call this, so the relative dates move on only when a model
// signal triggers update().
void PhoneView::updatePairedPhones() {
    while (QLayoutItem* item = phoneRows_->takeAt(0)) {
        // Deletion waits for the event loop because this can run inside the click of a row's own
        // Unpair button, if the model reports the change during that call. Deleting the row at
        // once would destroy the button while it is still emitting.
        if (QWidget* row = item->widget()) row->deleteLater();
        delete item;
    }
    const std::vector<Catalog::Device>& devices = model_.pairedDevices();
    phonesCard_->setVisible(model_.serveToPhone() && !devices.empty());
    // Read once, so all rows are measured against the same moment.
    const Date now = Date::now(clock_);
    for (const Catalog::Device& device : devices) {
        auto* row = new QWidget(phonesCard_);
        row->setObjectName(QStringLiteral("pairedPhone"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(12);
        layout->addWidget(symbol("iphone", 22, row));
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(label(QString::fromStdString(device.name), "phoneName", row));
        auto* seen = label(lastSeenText(device, now, locale_), "phoneLastSeen", row, -1);
        setSecondaryLabel(seen);
        text->addWidget(seen);
        layout->addLayout(text);
        layout->addStretch(1);
        auto* remove = button(QStringLiteral("Unpair"), "unpairButton", row);
        QPalette destructive = remove->palette();
        destructive.setColor(QPalette::ButtonText, QColor(255, 59, 48));
        remove->setPalette(destructive);
        // The handler keeps its own copy of the id, since the model's device list may have changed
        // by the time of the click.
        connect(remove, &QPushButton::clicked, this, [this, id = device.id] { unpair(id); });
        layout->addWidget(remove);
        phoneRows_->addWidget(row);
    }
}

// Leaves the rows alone; the list is rebuilt when the model emits pairedDevicesChanged.
void PhoneView::unpair(const std::string& id) { model_.unpair(id); }

} // namespace pelorin
