// The run card's rules without a widget: the ring's counts, the phase badges,
// the detail line and time left that belong to a running plan only, the
// month order and the one button offered; and the time-left text.

#include "App/Views/Backup/Run/DurationText.h"
#include "App/Views/Backup/Run/RunCardContent.h"

#include "PelorinCore/Backup/BackupSelection.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelorin {
namespace {

using PhaseKind = BackupProgress::Phase::Kind;
using Button = RunCardContent::Button;
using SlotStateKind = BackupPlan::Slot::State;

/// A plan of `slots` months of which the first `finished` are done.
BackupPlan planOf(int slots, int finished, std::optional<BackupOrder> order = BackupOrder::oldestFirst,
                  BackupPlan::State state = BackupPlan::State::paused) {
    std::vector<BackupPlan::Slot> list;
    for (int i = 0; i < slots; ++i) {
        // The ids and titles carry the index, and each month holds 10 items, so months differ in
        // name and state but not in size.
        list.emplace_back("m" + std::to_string(i), "Month " + std::to_string(i), BackupSelection::all(), 10);
        // Finished months alternate between the two finished states, starting with complete:
        // finished = 3 gives complete, alreadyStored, complete. A count that forgot alreadyStored
        // would come out as 2.
        if (i < finished) list.back().state = i % 2 ? SlotStateKind::alreadyStored : SlotStateKind::complete;
    }
    BackupPlan plan("Family 2024", test::randomUUID(), test::randomUUID(), BackupSelection::all(), std::move(list),
                    false, 0, BackupOrder::oldestFirst, Date(0), test::systemIdentifiers());
    // Assigned after construction because the order may be std::nullopt here, while the
    // constructor is handed a definite one. The state is set the same way.
    plan.order = order;
    plan.state = state;
    return plan;
}

// With a null plan the report's planID keeps its default; tests that need a plan missing from the
// list set a random id themselves.
BackupProgress progressOf(const BackupPlan* plan, PhaseKind phase) {
    BackupProgress progress;
    if (plan) progress.planID = plan->id();
    progress.phase.kind = phase;
    return progress;
}

TEST(RunCardContent, TheRingCountsFinishedMonthsOfTheListedPlanElseTheReportsSlotCountAtLeastOne) {
    const BackupPlan quarter = planOf(12, 3);
    const BackupPlan empty = planOf(0, 0);
    // A report whose plan is not in the list handed to make, as when the plan was removed
    // meanwhile. Its own slotCount is then the only source for the ring's total, and the finished
    // count stays 0.
    BackupProgress unlisted = progressOf(nullptr, PhaseKind::paused);
    unlisted.planID = test::randomUUID();
    unlisted.slotCount = 5;
    BackupProgress unlistedNone = unlisted;
    unlistedNone.slotCount = 0;

    // The total is at least 1, so the fraction never divides by zero: a plan without slots gives 0
    // of 1 and a fraction of 0, even in the complete phase. The ordinary row is 3 / 12 = 0.25.
    struct Case {
        const char* name;
        BackupProgress progress;
        int64_t finished, total;
        double fraction;
    } cases[] = {
        {"3 of 12", progressOf(&quarter, PhaseKind::copying), 3, 12, 0.25},
        {"plan without slots", progressOf(&empty, PhaseKind::complete), 0, 1, 0},
        {"plan no longer listed", unlisted, 0, 5, 0},
        {"unlisted with no slot count", unlistedNone, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // The empty plan is listed ahead of the 3-of-12 one, so the row "3 of 12" passes only if
        // the plan is found by its id and not by its place in the list.
        const auto content = RunCardContent::make(c.progress, {empty, quarter}, false, std::nullopt, "en_US");
        EXPECT_EQ(content.finished, c.finished) << c.name;
        EXPECT_EQ(content.total, c.total) << c.name;
        EXPECT_DOUBLE_EQ(content.fraction, c.fraction) << c.name;
    }
}

TEST(RunCardContent, EachPhaseHasItsBadge) {
    const struct {
        PhaseKind phase;
        const char* text;
        const char* symbol;
        PhaseBadge::Tone tone;
    } cases[] = {
        {PhaseKind::failed, "Stopped", "xmark.octagon.fill", PhaseBadge::Tone::red},
        {PhaseKind::driveFull, "Drive full", "externaldrive.badge.exclamationmark", PhaseBadge::Tone::orange},
        {PhaseKind::idle, "Ready", "circle", PhaseBadge::Tone::secondary},
        {PhaseKind::preparing, "Preparing month", "calendar", PhaseBadge::Tone::blue},
        {PhaseKind::copying, "Copying originals", "arrow.down.circle.fill", PhaseBadge::Tone::indigo},
        {PhaseKind::paused, "Paused", "pause.circle.fill", PhaseBadge::Tone::orange},
        {PhaseKind::complete, "Complete", "checkmark.circle.fill", PhaseBadge::Tone::green},
        {PhaseKind::waitingForSpace, "Waiting for free space on this computer", "hourglass", PhaseBadge::Tone::orange},
    };
    // Text, symbol and tone are compared as one value, so a change to any of the three fails the
    // row that names the badge.
    for (const auto& c : cases)
        EXPECT_EQ(phaseBadge(c.phase), (PhaseBadge{c.text, c.symbol, c.tone})) << c.text;
    // The sentence a failed or full run carries never reaches the badge.
    EXPECT_EQ(phaseBadge(BackupProgress::Phase::failed("Disk error").kind).text, "Stopped");
}

TEST(RunCardContent, TheDetailLineTimeLeftAndButtonFollowTheRunAndThePlan) {
    // One month of four done and the default paused state make this the plan that can be resumed;
    // its counterpart below has all four done and the complete state, which takes the button away
    // once the run has ended.
    const BackupPlan open = planOf(4, 1);
    const BackupPlan completed = planOf(4, 4, BackupOrder::newestFirst, BackupPlan::State::complete);
    const SpaceWait wait{"This Mac", 10, 20, 30, Date(0), false};

    // Reports start out in the copying phase with a title and 5'000 bytes written. The rows then
    // change only what they are about, and the byte count must come through in all of them,
    // running or ended.
    const auto copying = [](const BackupPlan& plan, int64_t done, int64_t total) {
        BackupProgress progress = progressOf(&plan, PhaseKind::copying);
        progress.slotTitle = "March 2024";
        progress.resourcesDone = done;
        progress.resourcesTotal = total;
        progress.bytesWritten = 5'000;
        return progress;
    };
    // Keeps the title and the 3 of 10 from the copying report, so a missing detail line in this
    // row can only come from the waiting phase and not from missing data.
    BackupProgress waiting = copying(open, 3, 10);
    waiting.phase.kind = PhaseKind::waitingForSpace;
    waiting.spaceWait = wait;
    // With no slot title there is nothing to open the sentence with, so the whole detail line is
    // absent instead of starting with a blank name.
    BackupProgress noTitle = copying(open, 0, 0);
    noTitle.slotTitle.reset();

    // What is shown depends on the report, on whether the run is still going and on the plan. The
    // total never falls below what is done: 12 done of 10 planned reads "12 of 12". The estimate
    // of 7'500 seconds is 2 × 3'600 + 300, hence 2 hours, 5 minutes; it is dropped while waiting
    // for space and after the run has ended.
    struct Case {
        const char* name;
        BackupProgress progress;
        bool running;
        std::optional<double> eta;
        std::optional<QString> detail;
        bool showsWait;
        std::optional<QString> timeLeft;
        Button button;
    } cases[] = {
        {"copying", copying(open, 3, 10), true, 7'500, "March 2024: 3 of 10 files copied and verified", false,
         "About 2 hours, 5 minutes left at this pace", Button::pause},
        {"more done than planned", copying(open, 12, 10), true, std::nullopt,
         "March 2024: 12 of 12 files copied and verified", false, std::nullopt, Button::pause},
        {"waiting for disk hides the estimate", waiting, true, 7'500, std::nullopt, true, std::nullopt, Button::pause},
        {"no month yet", noTitle, true, std::nullopt, std::nullopt, false, std::nullopt, Button::pause},
        {"ended: lines gone, open plan resumes", copying(open, 3, 10), false, 7'500, std::nullopt, false,
         std::nullopt, Button::resume},
        {"ended while waiting", waiting, false, std::nullopt, std::nullopt, false, std::nullopt, Button::resume},
        {"completed plan offers nothing", copying(completed, 3, 10), false, std::nullopt, std::nullopt, false,
         std::nullopt, Button::none},
    };
    // Both plans are listed for every row and share one name, so the name check holds for either;
    // it is the button that tells the open plan from the completed one.
    for (const Case& c : cases) {
        const auto content = RunCardContent::make(c.progress, {open, completed}, c.running, c.eta, "en_US");
        EXPECT_EQ(content.detailLine, c.detail) << c.name;
        // The report of the "ended while waiting" row still carries its wait, yet the content must
        // not: the wait is shown for a running plan only.
        EXPECT_EQ(content.spaceWait.has_value(), c.showsWait) << c.name;
        EXPECT_EQ(content.timeLeft, c.timeLeft) << c.name;
        EXPECT_EQ(content.button, c.button) << c.name;
        EXPECT_EQ(content.bytesWritten, c.progress.bytesWritten) << c.name;
        EXPECT_EQ(content.planName, QString("Family 2024")) << c.name;
    }
}

// The list holds one paused plan that would offer Resume if the report named it. The report names
// another id, so the lookup must come back empty and not settle for the plan that happens to be
// there. The badge still works, since it needs only the phase.
TEST(RunCardContent, AnUnlistedPlanShowsNoNameOrderOrResume) {
    BackupProgress progress = progressOf(nullptr, PhaseKind::paused);
    progress.planID = test::randomUUID();
    const auto content = RunCardContent::make(progress, {planOf(2, 0)}, false, std::nullopt, "en_US");
    EXPECT_FALSE(content.planID || content.planName || content.orderText);
    EXPECT_EQ(content.button, Button::none);
    EXPECT_EQ(content.badge.text, "Paused");
}

// The last row is a plan stored without an order: it reads the same as an explicit oldest first,
// so the line is there for each listed plan.
TEST(RunCardContent, TheMonthOrderDefaultsToOldestFirst) {
    const struct {
        std::optional<BackupOrder> order;
        const char* text;
    } cases[] = {{BackupOrder::newestFirst, "Newest first by month"},
                 {BackupOrder::oldestFirst, "Oldest first by month"},
                 {std::nullopt, "Oldest first by month"}};
    for (const auto& c : cases) {
        const BackupPlan plan = planOf(1, 0, c.order);
        EXPECT_EQ(RunCardContent::make(progressOf(&plan, PhaseKind::idle), {plan}, false, std::nullopt, "en").orderText,
                  QString(c.text));
    }
}

// Values are cut off, not rounded: 3'599 seconds is 59 minutes and 59 seconds and stays "59
// minutes". The larger unit decides its partner, so 3 days, 4 hours and 59 minutes drops the
// minutes, and a second unit of zero is left out, as in "1 hour". Less than a minute is raised to
// 1 minute, and a value that is not a number gets words without a figure.
TEST(DurationText, AtMostTwoUnitsChosenBySizeNeverUnderAMinute) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1 minute"},
        {30, "1 minute"},
        {60, "1 minute"},
        {3'599, "59 minutes"},
        {3'600, "1 hour"},
        {7'500, "2 hours, 5 minutes"},
        {86'399, "23 hours, 59 minutes"},
        {86'400, "1 day"},
        {3 * 86'400 + 4 * 3'600 + 59 * 60, "3 days, 4 hours"},
        {std::numeric_limits<double>::quiet_NaN(), "a while"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.seconds, "en_US"), QString(c.text)) << c.seconds;
}

// The same 7'500 seconds as in the English row: the split into units stays, while the unit names
// and their plural forms come from the locale.
TEST(DurationText, SpeaksTheGivenLocale) {
    EXPECT_EQ(durationText(7'500, "de_DE"), QString("2 Stunden, 5 Minuten"));
}

} // namespace
} // namespace pelorin
