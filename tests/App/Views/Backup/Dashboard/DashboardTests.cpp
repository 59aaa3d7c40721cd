// The folder-copy Backup page: its texts as pure functions, then the page
// itself over a folder-copy model, grabbed in every phase.

#include "App/Views/Backup/Dashboard/BackupDashboardView.h"
#include "App/Views/Backup/Dashboard/DashboardTexts.h"
#include "App/Views/Backup/Run/PhaseBadgeView.h"
#include "App/Views/Backup/Run/ProgressRing.h"

#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "ViewTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using Phase = ExportEngine::Status::Phase;

// Fixing the locale and the time zone keeps expected strings such as "1,234" and "Mar 2019" the
// same on a machine with other regional settings.
const LocaleFormats kEnglish("en_US", "UTC");

// Builds a status from a phase and two counts. Other fields keep their defaults, so a status made
// here has no start time until the caller sets one, and a call with the phase alone stands for 0
// of 0 items.
ExportEngine::Status statusOf(Phase phase, std::int64_t verified = 0, std::int64_t total = 0) {
    ExportEngine::Status status;
    status.phase = phase;
    status.progress.verified = verified;
    status.progress.total = total;
    return status;
}

// The current time is passed to the functions that need it, so each row of the table is fixed by
// its arguments and needs neither a page nor a clock.
TEST(DashboardTexts, NumbersAndLinesReadAsThePageShowsThem) {
    ExportProgress progress;
    progress.verified = 1234;
    progress.total = 5678;
    // One item verified since second 1000, read at second 4725, took 3725 seconds. One of two
    // items remains, so the estimate is another 3725 seconds, shown as "About 1h 2m left" with the
    // odd 5 seconds dropped.
    ExportEngine::Status eta = statusOf(Phase::downloading, 1, 2);
    eta.progress.startedAt = Date(1000);
    eta.progress.verifiedSinceStart = 1;
    // This value keeps an oldest date but no newest date and no last backup, which is what the "no
    // newest date" and "never" rows rely on. The copy below must be taken before those two are
    // filled in, and they are set on the copy alone.
    std::optional<LibraryStats> oldestOnly = LibraryStats{};
    oldestOnly->oldest = Date(1'552'000'000);
    std::optional<LibraryStats> spanned = oldestOnly;
    spanned->newest = Date(1'718'000'000);
    // Three hours before the 1,000,000 that the "hours ago" row passes as the current time.
    spanned->lastBackup = Date(1'000'000 - 3 * 3600);

    struct Case {
        const char* what;
        QString text;
        QString expected;
    };
    // The percentage is rounded, not cut: 1234 of 5678 is 21.7 and reads "22%". A total of zero
    // must give "0%". While an analysis runs, its counts (3 of 9) give way to "Analyzing…".
    const std::vector<Case> cases = {
        {"counts", dashboardCounts(progress, kEnglish), "1,234 of 5,678"},
        {"percent", dashboardPercent(progress, kEnglish), "22%"},
        {"empty percent", dashboardPercent(ExportProgress{}, kEnglish), "0%"},
        {"one copy", dashboardParallel(1), "1 parallel copy"},
        {"three copies", dashboardParallel(3), "3 parallel copies"},
        {"attention", dashboardAttention(1, kEnglish), "1 need attention"},
        {"time left", dashboardEta(eta, Date(1000 + 3725), "en_US"), "About 1h 2m left"},
        {"no start", dashboardEta(statusOf(Phase::downloading, 1, 2), Date(5000), "en_US"), "Estimating time left…"},
        {"all verified", dashboardEta(statusOf(Phase::downloading, 2, 2), Date(5000), "en_US"),
         "Estimating time left…"},
        {"idle", dashboardEta(statusOf(Phase::idle), Date(0), "en_US"), "Not started"},
        {"scanning", dashboardEta(statusOf(Phase::scanning), Date(0), "en_US"), "Scanning…"},
        {"paused", dashboardEta(statusOf(Phase::paused), Date(0), "en_US"), "Paused"},
        {"finished", dashboardEta(statusOf(Phase::finished), Date(0), "en_US"), "Nothing left to copy"},
        {"failed", dashboardEta(statusOf(Phase::failed), Date(0), "en_US"), "Retry when you're ready"},
        {"no statistics", dashboardDateRange(std::nullopt, kEnglish), "—"},
        {"no newest date", dashboardDateRange(oldestOnly, kEnglish), "—"},
        {"a date range", dashboardDateRange(spanned, kEnglish), "Mar 2019 – Jun 2024"},
        {"never", dashboardLastBackup(oldestOnly, Date(1'000'000), "en_US"), "Never"},
        {"hours ago", dashboardLastBackup(spanned, Date(1'000'000), "en_US"), "3 hours ago"},
        {"analysing", dashboardAnalysis(AnalysisStatus{true, 3, 9, std::nullopt}, kEnglish), "Analyzing…"},
        {"analysed", dashboardAnalysis(AnalysisStatus{false, 1200, 4000, std::nullopt}, kEnglish),
         "1,200 of 4,000 analyzed"},
    };
    // Converting to std::string lets a failure print readable text, and the row's name tells which
    // case broke. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const Case& c : cases) EXPECT_EQ(c.text.toStdString(), c.expected.toStdString()) << c.what;
}

TEST(DashboardTexts, EachPhaseHasItsBadgeTitleAndButton) {
    struct Case {
        Phase phase;
        const char* badge;
        const char* title;
        const char* button;
        bool reassures;
    };
    // Idle, paused and failed share the "Start Backup" button and differ in their badge. Finished
    // alone changes the title and shows the reset reassurance.
    const Case cases[] = {
        {Phase::idle, "Ready", "Backing up your library", "Start Backup", false},
        {Phase::scanning, "Reading your photo library", "Backing up your library", "Pause", false},
        {Phase::downloading, "Copying originals to the backup", "Backing up your library", "Pause", false},
        {Phase::paused, "Paused", "Backing up your library", "Start Backup", false},
        {Phase::finished, "Up to date", "Everything is backed up", "Check for New Photos", true},
        {Phase::failed, "Stopped", "Backing up your library", "Start Backup", false},
    };
    for (const Case& c : cases) {
        const DashboardPhaseInfo info = dashboardPhaseInfo(c.phase);
        EXPECT_EQ(info.badge.text, c.badge);
        EXPECT_EQ(info.headerTitle, c.title);
        EXPECT_EQ(info.mainButton, c.button);
        EXPECT_EQ(showsResetReassurance(c.phase), c.reassures) << c.badge;
    }
}

class DashboardViewTest : public ::testing::Test {
protected:
    test::ViewApp views;
    // Built from the member above, so it must stay declared after it. Members are destroyed in
    // reverse order, so the model also goes first.
    std::unique_ptr<AppModel> model = views.folderCopyModel();
    // A set time, 100,000 seconds after the epoch, handed to the page in place of the real clock.
    ScriptedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(100'000))};

    QString textOf(const QWidget& page, const char* name) { return test::child<QLabel>(page, name)->text(); }
    // isVisible() is true only when the widget's parents are visible too, so the page must have
    // been shown before this is asked. Otherwise the checks for hidden parts would pass for the
    // wrong reason.
    bool shown(const QWidget& page, const char* name) { return test::child<QWidget>(page, name)->isVisible(); }
};

TEST_F(DashboardViewTest, EveryPhaseIsDrawnFromTheModelAndGrabbed) {
    BackupDashboardView page(*model, kEnglish, clock);
    page.resize(1000, 1400);
    page.show();
    // Before a status is set, the page must already read as idle, and 0 of 0 must give "0%".
    EXPECT_EQ(textOf(page, "dashboardTitle"), "Backing up your library");
    EXPECT_EQ(textOf(page, "dashboardCounts"), "0 of 0");
    EXPECT_EQ(test::child<ProgressRing>(page, "dashboardRing")->centreText(), "0%");
    EXPECT_EQ(textOf(page, "dashboardEta"), "Not started");
    EXPECT_FALSE(shown(page, "dashboardErrors"));
    EXPECT_FALSE(shown(page, "dashboardRetryButton"));
    EXPECT_FALSE(shown(page, "dashboardReassurance"));

    for (const Phase phase :
         {Phase::idle, Phase::scanning, Phase::downloading, Phase::paused, Phase::finished, Phase::failed}) {
        // The same page goes through all the phases with the same counts, so the counts and the
        // ring must hold still while the rest changes. Whatever one phase shows must also be taken
        // away by the next, such as the parallel line when downloading turns to paused.
        ExportEngine::Status status = statusOf(phase, 1234, 5678);
        // One copy while downloading tests the singular wording. The other phases carry 3, yet the
        // line must stay hidden there, so the phase decides and not the number.
        status.concurrency = phase == Phase::downloading ? 1 : 3;
        status.progress.failed = phase == Phase::failed ? 1 : 0;
        status.progress.bytesWritten = 1'500'000;
        if (phase == Phase::failed) {
            status.failure = "Backup incomplete: pending, failed or unverified resources remain. Retry when ready.";
            for (int i = 0; i < 20; ++i) status.recentErrors.push_back("Error " + std::to_string(i));
        }
        // The checks follow at once with no event processing between, so the page must update
        // within this call.
        model->setExportStatus(status);
        const DashboardPhaseInfo info = dashboardPhaseInfo(phase);
        EXPECT_EQ(textOf(page, "dashboardTitle"), info.headerTitle);
        EXPECT_EQ(test::child<PhaseBadgeView>(page, "dashboardBadge")->badge(), info.badge);
        EXPECT_EQ(textOf(page, "dashboardCounts"), "1,234 of 5,678");
        EXPECT_EQ(test::child<ProgressRing>(page, "dashboardRing")->centreText(), "22%");
        EXPECT_EQ(shown(page, "dashboardParallel"), phase == Phase::downloading);
        if (phase == Phase::downloading) {
            EXPECT_EQ(textOf(page, "dashboardParallel"), "1 parallel copy");
        }
        EXPECT_EQ(shown(page, "dashboardAttention"), phase == Phase::failed);
        EXPECT_EQ(shown(page, "dashboardRetryButton"), phase == Phase::failed);
        EXPECT_EQ(shown(page, "dashboardFailure"), phase == Phase::failed);
        EXPECT_EQ(shown(page, "dashboardReassurance"), phase == Phase::finished);
        EXPECT_EQ(test::child<QPushButton>(page, "dashboardMainButton")->text(), info.mainButton);
        if (phase == Phase::failed) {
            EXPECT_EQ(textOf(page, "dashboardAttention"), "1 need attention");
            EXPECT_EQ(test::child<QToolButton>(page, "dashboardErrorsToggle")->text(), "Recent errors (20)");
            EXPECT_FALSE(shown(page, "dashboardErrorList")) << "collapsed when built";
        }
        // The badge text makes the picture's name, with spaces turned to dashes: "Up to date"
        // gives "dashboard-Up-to-date". Badges differ between phases, so no picture replaces
        // another.
        const auto grabbed = test::grabScreens(page, QString("dashboard-%1").arg(info.badge.text).replace(' ', '-'));
        EXPECT_TRUE(std::filesystem::exists(grabbed.light));
    }
}

TEST_F(DashboardViewTest, StatisticsAndAnalysisFollowTheModel) {
    BackupDashboardView page(*model, kEnglish, clock);
    page.show();
    model->setStats(std::nullopt);
    // Listed in the order of the cards, whose object names count from 1, hence the i + 1 below.
    const char* absent[] = {"0", "0", "0 bytes", "—", "Never"};
    for (int i = 0; i < 5; ++i) {
        const QWidget* card = test::child(page, ("dashboardStat" + std::to_string(i + 1)).c_str());
        // ASSERT ends the test here because the next line dereferences the card. The value label
        // is then looked up inside that card, as the cards share the name "statValue".
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(test::child<QLabel>(*card, "statValue")->text(), absent[i]) << i;
    }
    // A running analysis that also carries an error must show both: the button is off and the
    // error text is still there. The default status below turns the button on again.
    model->setAiStatus(AnalysisStatus{true, 0, 0, std::string("Vision failed")});
    EXPECT_EQ(textOf(page, "dashboardAnalysisText"), "Analyzing…");
    EXPECT_FALSE(test::child<QPushButton>(page, "dashboardAnalyzeButton")->isEnabled());
    EXPECT_EQ(textOf(page, "dashboardAnalysisError"), "Vision failed");
    model->setAiStatus(AnalysisStatus{});
    EXPECT_EQ(textOf(page, "dashboardAnalysisText"), "0 of 0 analyzed");
    EXPECT_TRUE(test::child<QPushButton>(page, "dashboardAnalyzeButton")->isEnabled());
    model->setDestination(std::nullopt);
    EXPECT_EQ(textOf(page, "dashboardDestination"), "No backup location");
}

TEST_F(DashboardViewTest, EveryGreyTextStaysReadableAfterTheDesktopSwitchesBetweenLightAndDark) {
    // The palette belongs to the whole application, so it is saved here and put back at the end
    // for later tests. An ASSERT in this body could return before that, so the checks use EXPECT.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(test::lightPalette());
    BackupDashboardView page(*model, kEnglish, clock);
    page.resize(1000, 1000);
    page.show();
    ExportEngine::Status status = statusOf(Phase::downloading, 1234, 5678);
    status.concurrency = 3;
    model->setExportStatus(status);
    test::drainEvents();
    EXPECT_EQ(test::faintTexts(page), std::vector<std::string>{}) << "light, as opened";

    // The page stays open while the desktop changes its look, both ways.
    for (const auto& [look, palette] : {std::pair{"dark", test::darkPalette()}, std::pair{"light", test::lightPalette()}}) {
        SCOPED_TRACE(look);
        QApplication::setPalette(palette);
        test::drainEvents();
        // Guards the next check: if no text were found on the page, the list of faint texts would
        // be empty and pass without proving anything.
        EXPECT_GT(test::greyTextContrasts(page, page.grab().toImage()).size(), 5u) << "the page's texts were read";
        EXPECT_EQ(test::faintTexts(page), std::vector<std::string>{});
        // The stat cards' symbols stand out at 3:1, the least for a symbol
        // that carries meaning.
        const QImage shot = page.grab().toImage();
        // The picture was taken after the palette switch and serves all five cards, so it has to
        // be grabbed anew for each look.
        for (int card = 1; card <= 5; ++card) {
            int symbols = 0;
            for (QLabel* symbol : test::child(page, QString("dashboardStat%1").arg(card).toLatin1().constData())
                                      ->findChildren<QLabel*>()) {
                // Labels without a pixmap hold the card's words, not its symbol.
                if (symbol->pixmap().isNull()) continue;
                ++symbols;
                EXPECT_GE(test::textContrast(page, shot, *symbol), 3.0) << "the symbol of card " << card;
            }
            // Without this count, a card that lost its symbol would skip the contrast check and
            // still pass.
            EXPECT_EQ(symbols, 1) << card;
        }
    }
    QApplication::setPalette(before);
}

} // namespace
} // namespace pelorin
