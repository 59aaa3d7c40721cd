#pragma once
// The phone page: the switch that serves the library to phones, the pairing
// card (a QR code of the open invite with its countdown and the security
// code of the server's certificate; the phone that just paired; or the
// button that opens a new invite), the paired phones with Unpair, and how
// the connection works. Every action is one model call; the page redraws
// from the model's signals, and a one-second timer moves the countdown.
//
// Texts from outside (phone names) are shown as plain text, never as markup.
//
// Object names: "phoneStatus", "serveToPhoneSwitch", "pairingCard",
// "pairingQR", "securityCode", "pairingCountdown", "pairingExpired",
// "cancelPairingButton", "newCodeButton", "pairedName", "pairAnotherButton",
// "pairNewButton", "pairedPhonesCard", "pairedPhone" (each row, with
// "phoneName", "phoneLastSeen" and "unpairButton"), "explainerCard".
//
// Main thread only; the model and clock must outlive the page.

// Qt first: moc reads the standard headers only through Qt's own.
#include <QImage>
#include <QScrollArea>

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Date.h"

#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace pelorin {

class AppModel;
class GlassCard;
struct PairingInvite;
class WallClock;

class PhoneView final : public QScrollArea {
    Q_OBJECT

public:
    /// `locale` is the ICU locale of the relative dates ("en_US").
    PhoneView(AppModel& model, const WallClock& clock, std::string locale, QWidget* parent = nullptr);

    /// The status line under the title.
    static QString statusLine(bool serveToPhone, bool serverRunning, const QString& computerName);
    /// "Expires in m:ss" of the remaining seconds, rounded up.
    static QString countdownText(double seconds);
    /// "Paired, not seen yet", or "Last seen " and the relative date.
    static QString lastSeenText(const Catalog::Device& device, Date now, const std::string& locale);
    /// The QR code of the invite's link (8-bit, level M), 12 pixels a module
    /// with a quiet zone; a null image when the link or code cannot be made.
    static QImage makeQRCode(const PairingInvite& invite);

    /// Redraws everything from the model now.
    void update();

private:
    QWidget* makeConnectCard();
    QWidget* makePairingCard();
    QWidget* makeExplainerCard();
    void updatePairing();
    void updateCountdown();
    void updatePairedPhones();
    void unpair(const std::string& id);

    AppModel& model_;
    const WallClock& clock_;
    std::string locale_;

    QLabel* status_ = nullptr;
    QCheckBox* serveSwitch_ = nullptr;
    GlassCard* pairingCard_ = nullptr;
    QWidget* inviteState_ = nullptr;
    QWidget* pairedState_ = nullptr;
    QWidget* idleState_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* securityCode_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* expired_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* newCodeButton_ = nullptr;
    QLabel* pairedName_ = nullptr;
    GlassCard* phonesCard_ = nullptr;
    QVBoxLayout* phoneRows_ = nullptr;
    QTimer* tick_ = nullptr;
    std::shared_ptr<const PairingInvite> shownInvite_;
};

} // namespace pelorin
