/*
 * Tests the page on which a user serves the library to phones, pairs a phone and unpairs it. Two
 * tests check the page's text functions against fixed times; the others run a page on a model, a
 * fake server host and a clock the test can set. Input enters through button clicks, model calls
 * or the host's onPaired callback, and the outcome is read back from child widgets found by object
 * name. Some changes arrive as queued calls, so a test drains the event queue before it looks at
 * them.
 */
#include "App/Views/Phone/PhoneView.h"
#include "ChildWidgets.h"
#include "Phone/QRDecoding.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// A label that isn't there gives "<missing>" instead of a null dereference, so a renamed label
// fails the comparison with a readable message.
QString text(const QWidget& view, const char* name) {
    const auto* label = view.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

// Visibility is taken relative to the page, so a widget inside a hidden card counts as hidden. A
// name that matches no widget counts as hidden too.
bool shown(const QWidget& view, const char* name) {
    const auto* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(&view);
}

TEST(PhoneViewTexts, TheCountdownRoundsUpToTheNextSecond) {
    // Seconds left, rounded up to a whole second: 599.01 becomes 600 and reads 10:00, 59.2 becomes
    // 60 and reads 1:00, while a whole 61 stays 1:01. With any time left the text therefore
    // doesn't reach 0:00.
    const std::vector<std::pair<double, const char*>> cases = {
        {600, "Expires in 10:00"}, {599.01, "Expires in 10:00"}, {59.2, "Expires in 1:00"},
        {0.4, "Expires in 0:01"},  {0.1, "Expires in 0:01"},     {61, "Expires in 1:01"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(PhoneView::countdownText(seconds), expected) << seconds;
}

TEST(PhoneViewTexts, StatusLineAndLastSeen) {
    // The first argument decides before the second: when it is false the line says "Off" even
    // though the second is true.
    EXPECT_EQ(PhoneView::statusLine(false, true, "studio"), "Off. Paired phones can't see this library.");
    EXPECT_EQ(PhoneView::statusLine(true, false, "studio"), QString::fromUtf8("Starting\u2026"));
    EXPECT_EQ(PhoneView::statusLine(true, true, "studio"), "Serving your library from studio");

    const Date now(1'700'000'000);
    Catalog::Device device{.id = "p", .name = "Phone", .key = {}, .pairedAt = now, .lastSeenAt = std::nullopt};
    EXPECT_EQ(PhoneView::lastSeenText(device, now, "en_US"), "Paired, not seen yet");
    // Offsets are seconds before now, and the text counts whole units that have passed: 3 hours
    // and 5 seconds reads 3 hours, and 90 seconds reads 1 minute. One day and 30 seconds reads
    // "yesterday" instead of a count.
    const std::vector<std::pair<double, const char*>> cases = {
        {-86'400 - 30, "Last seen yesterday"},
        {-3 * 3600 - 5, "Last seen 3 hours ago"},
        {-90, "Last seen 1 minute ago"},
        {-3 * 86'400, "Last seen 3 days ago"},
    };
    for (const auto& [offset, expected] : cases) {
        device.lastSeenAt = now.adding(offset);
        EXPECT_EQ(PhoneView::lastSeenText(device, now, "en_US"), expected) << offset;
    }
}

class PhoneViewTest : public ::testing::Test {
protected:
    // Declared before the model, which is made from it, so it is built first and destroyed last.
    test::ViewApp views;
    std::unique_ptr<AppModel> model = views.folderCopyModel();
    test::FakeServerHost& host() { return *views.app.made.server; }

    // Builds the page on the model as it stands, so a test can choose what the page finds at its
    // start. The page follows the fixture's clock: setting views.app.wallClock moves its time. The
    // caller owns the page and drops it before the fixture's model goes.
    std::unique_ptr<PhoneView> view() {
        auto made = std::make_unique<PhoneView>(*model, views.app.wallClock, "en_US");
        made->resize(760, 900);
        made->show();
        return made;
    }
};

// A known phone and a call to beginPairing are set up first, so it is the switch being off, not a
// lack of content, that has to keep both cards hidden.
TEST_F(PhoneViewTest, WithServingOffOnlyTheConnectAndExplainerCardsShow) {
    model->catalog()->addDevice("phone-1", "Anna's phone", {1, 2, 3}, views.app.wallClock);
    model->refresh();
    model->beginPairing();
    auto page = view();
    EXPECT_EQ(text(*page, "phoneStatus"), "Off. Paired phones can't see this library.");
    EXPECT_FALSE(shown(*page, "pairingCard"));
    EXPECT_FALSE(shown(*page, "pairedPhonesCard"));
    EXPECT_TRUE(shown(*page, "explainerCard"));
    EXPECT_FALSE(page->findChild<QCheckBox*>("serveToPhoneSwitch")->isChecked());

    // Clicking the switch, not calling the model, also tests the connection between them. The
    // model's flag changes at once; the cards are checked after the queued events.
    page->findChild<QCheckBox*>("serveToPhoneSwitch")->click();
    EXPECT_TRUE(model->serveToPhone());
    test::drainEvents();
    EXPECT_TRUE(shown(*page, "pairingCard"));
    EXPECT_TRUE(shown(*page, "pairedPhonesCard"));
}

TEST_F(PhoneViewTest, ThePairingCardFollowsTheInviteAndTheClock) {
    model->setServeToPhone(true);
    test::drainEvents();
    auto page = view();
    // Idle.
    EXPECT_TRUE(shown(*page, "pairNewButton"));
    EXPECT_FALSE(shown(*page, "pairingCountdown"));
    EXPECT_FALSE(shown(*page, "pairedPhonesCard")) << "no phones yet";

    // The fake's invite expires at 600 s after 1970; the clock moves towards it.
    views.app.wallClock.set(std::chrono::system_clock::time_point(0s));
    page->findChild<QPushButton*>("pairNewButton")->click();
    ASSERT_NE(model->currentInvite(), nullptr);
    struct Moment {
        std::chrono::milliseconds at;
        const char* countdown;
    };
    // Against an expiry at 600 s, 540.8 s leaves 59.2 s, shown as 1:00, and 599.6 s leaves 0.4 s,
    // shown as 0:01.
    for (const Moment& m : {Moment{0ms, "Expires in 10:00"}, Moment{540'800ms, "Expires in 1:00"},
                            Moment{599'600ms, "Expires in 0:01"}}) {
        views.app.wallClock.set(std::chrono::system_clock::time_point(m.at));
        // The labels are read straight after this call with no events processed in between, so
        // update() has to refresh them itself.
        page->update();
        EXPECT_EQ(text(*page, "pairingCountdown"), m.countdown);
        EXPECT_TRUE(shown(*page, "cancelPairingButton"));
        EXPECT_FALSE(shown(*page, "pairingExpired"));
    }
    // Exactly at the expiry time the invite already counts as expired.
    views.app.wallClock.set(std::chrono::system_clock::time_point(600s));
    page->update();
    EXPECT_TRUE(shown(*page, "pairingExpired"));
    EXPECT_TRUE(shown(*page, "newCodeButton"));
    EXPECT_FALSE(shown(*page, "cancelPairingButton"));
    EXPECT_FALSE(shown(*page, "pairingCountdown"));
    EXPECT_FALSE(shown(*page, "securityCode")) << "the fake host has no identity";

    // A phone pairs: its name shows as plain text, never as markup.
    host().onPaired("<b>Anna</b>'s phone");
    test::drainEvents();
    EXPECT_TRUE(shown(*page, "pairedName"));
    EXPECT_EQ(text(*page, "pairedName"), "<b>Anna</b>'s phone is paired");
    // text() returns the same string whether or not the label renders markup, so the format needs
    // its own check.
    EXPECT_EQ(page->findChild<QLabel*>("pairedName")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown(*page, "pairAnotherButton"));

    // Cancel returns to idle.
    page->findChild<QPushButton*>("pairAnotherButton")->click();
    // The clock still stands at 600 s, where an invite from the fake has run out, so either the
    // open or the expired state is accepted.
    EXPECT_TRUE(shown(*page, "cancelPairingButton") || shown(*page, "newCodeButton"));
    model->cancelPairing();
    EXPECT_TRUE(shown(*page, "pairNewButton"));
}

TEST_F(PhoneViewTest, UnpairRemovesTheRowAndAFailedUnpairKeepsItAndSaysWhy) {
    model->setServeToPhone(true);
    model->catalog()->addDevice("phone-1", "Anna's phone", {1}, views.app.wallClock);
    model->catalog()->addDevice("phone-2", "Ben's phone", {2}, views.app.wallClock);
    // The devices are read on the model's worker and arrive as a queued call.
    model->refresh();
    ASSERT_TRUE(test::processUntil([&] { return model->pairedDevices().size() == 2; }));
    auto page = view();
    auto rows = page->findChildren<QWidget*>("pairedPhone");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(text(*rows[0], "phoneLastSeen"), "Paired, not seen yet");
    rows[0]->findChild<QPushButton*>("unpairButton")->click();
    test::drainEvents();
    // Looked up afresh, since the widgets in the earlier list may be gone once the page has
    // rebuilt its rows.
    rows = page->findChildren<QWidget*>("pairedPhone");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(text(*rows[0], "phoneName"), "Ben's phone");

    // A catalog that refuses the removal: the row stays and the reason shows.
    model->catalog()->db().write([](SQLiteDatabase& db) {
        // SQLite runs this trigger before each delete on the device table, and ABORT undoes the
        // statement, so the removal fails inside the database itself.
        db.execute("CREATE TRIGGER keep BEFORE DELETE ON device BEGIN SELECT RAISE(ABORT, 'kept'); END");
    });
    rows[0]->findChild<QPushButton*>("unpairButton")->click();
    test::drainEvents();
    EXPECT_EQ(page->findChildren<QWidget*>("pairedPhone").size(), 1);
    EXPECT_TRUE(model->serverProblem().has_value());
}

TEST_F(PhoneViewTest, TheGrabbedQRCodeReadsBackAsTheInviteLink) {
    model->setServeToPhone(true);
    test::drainEvents();
    // Puts the clock well before the fake invite's expiry, so that the grabbed card shows a code
    // that is still open.
    views.app.wallClock.set(std::chrono::system_clock::time_point(0s));
    auto page = view();
    const test::ScreenFiles idle = test::grabScreens(*page, "phone-idle");
    model->beginPairing();
    test::drainEvents();
    const test::ScreenFiles open = test::grabScreens(*page, "phone-invite");
    EXPECT_TRUE(std::filesystem::exists(idle.dark));
    const QImage code = PhoneView::makeQRCode(*model->currentInvite());
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code.width() % 12, 0);
    if (!test::decodeQR(open.light)) GTEST_SKIP() << "zbarimg is not installed";
    EXPECT_EQ(test::decodeQR(open.light), model->currentInvite()->url());
    // An empty optional doesn't equal a string, so a dark screen whose code can't be read fails
    // here.
    EXPECT_EQ(test::decodeQR(open.dark), model->currentInvite()->url());
    host().onPaired("Anna's phone");
    test::drainEvents();
    test::grabScreens(*page, "phone-paired");
}

} // namespace
} // namespace pelorin
