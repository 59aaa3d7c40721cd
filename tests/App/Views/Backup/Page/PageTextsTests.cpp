// The words, numbers and colours of the Backup page's cards, computed without
// a window: every rule table of the cards is walked with real engine values.

#include "App/Views/Backup/Page/DestinationCardTexts.h"
#include "App/Views/Backup/Page/HowBackupWorksTexts.h"
#include "App/Views/Backup/Page/LegacyAdoptionTexts.h"
#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Views/Backup/Page/PlanRowTexts.h"
#include "Backup/BackupTextSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;
using Tone = StatusTone;

// ---- destination cards ----------------------------------------------------------

TEST(DestinationCardTexts, TheVolumeSymbolLineAndSpaceFollowTheStatus) {
    // An online destination with a name and a capacity of 1,000, so a tenth is 100. It has no free
    // figure yet; each case below adds its own.
    auto online = test::destinationStatus("Archive", true);
    online.volumeName = "Photo Drive";
    online.totalBytes = 1'000;

    // An empty barTone means that no space line is expected. The rows show that an unknown
    // internal flag draws the external symbol, and that a missing free figure removes the bar but
    // not the symbol.
    const struct {
        const char* what;
        std::optional<bool> internal;
        std::optional<int64_t> available;
        const char* symbol;
        std::optional<Tone> barTone;
    } cases[] = {
        {"internal, a tenth free", true, 100, "internaldrive.fill", Tone::indigo},
        {"external, under a tenth free", false, 99, "externaldrive.fill", Tone::orange},
        {"internal flag unknown", std::nullopt, 500, "externaldrive.fill", Tone::indigo},
        {"no free figure", false, std::nullopt, "externaldrive.fill", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so that no flag or figure leaks into the next one.
        auto status = online;
        status.isInternal = c.internal;
        status.availableBytes = c.available;
        const auto texts = destinationCardTexts(status, std::nullopt, {}, english());
        EXPECT_EQ(texts.volumeSymbol, c.symbol) << c.what;
        EXPECT_TRUE(texts.volumeSymbolTinted) << c.what;
        EXPECT_EQ(texts.volumeLine, "Photo Drive") << c.what;
        EXPECT_FALSE(texts.reconnectAdvice) << c.what;
        // Fatal, because the block below dereferences barTone and available. Once both sides agree
        // that there is a space line, both optionals hold a value in the table.
        ASSERT_EQ(texts.space.has_value(), c.barTone.has_value()) << c.what;
        if (texts.space) {
            EXPECT_EQ(texts.space->tone, *c.barTone) << c.what;
            // The bar counts used bytes, not free ones: 99 available of 1,000 gives 901.
            EXPECT_EQ(texts.space->usedBytes, 1'000 - *c.available) << c.what;
            EXPECT_EQ(texts.space->totalBytes, 1'000) << c.what;
        }
    }

    // Unlike the last row of the table, both figures are known here. It is the capacity of zero
    // that suppresses the bar, as no share of it could be computed.
    auto empty = online;
    empty.totalBytes = 0;
    empty.availableBytes = 0;
    EXPECT_FALSE(destinationCardTexts(empty, std::nullopt, {}, english()).space) << "a capacity of 0 shows no bar";

    auto roomy = online;
    roomy.totalBytes = 2'000'000'000'000;
    roomy.availableBytes = 1'500'000'000'000;
    // Sizes are counted in powers of ten, so 1,500,000,000,000 bytes read as 1.5 TB, and a whole
    // number such as 2 TB has no decimals.
    EXPECT_EQ(destinationCardTexts(roomy, std::nullopt, {}, english()).space->text, "1.5 TB free of 2 TB");

    // A connected folder on a file system without a label is named by its
    // path, never "Not connected" beside the "Connected" badge.
    auto unnamed = online;
    unnamed.volumeName.reset();
    unnamed.path = "/srv/photos/Backup";
    EXPECT_EQ(destinationCardTexts(unnamed, std::nullopt, {}, english()).volumeLine, "/srv/photos/Backup");
    // The path is still set, so this shows that being offline outranks it: the path only stands in
    // for a missing label while the destination is connected.
    auto gone = unnamed;
    gone.isOnline = false;
    EXPECT_EQ(destinationCardTexts(gone, std::nullopt, {}, english()).volumeLine, "Not connected");
}

TEST(DestinationCardTexts, AnOfflineDestinationKeepsItsTotalsAndAsksToReconnect) {
    auto offline = test::destinationStatus("Archive", false);
    offline.totalBytes = 1'000;  // stale figures must not draw a bar
    offline.availableBytes = 10;
    // The summary is separate from the status, so its totals survive the drive being unplugged:
    // 12,480 items and 120 GB are shown although the status is offline.
    StorageDestinationSummary summary;
    summary.assetCount = 12'480;
    summary.storedBytes = 120'000'000'000;
    const auto texts = destinationCardTexts(offline, summary, {}, english());
    EXPECT_EQ(texts.volumeSymbol, "externaldrive.badge.xmark");
    EXPECT_FALSE(texts.volumeSymbolTinted);
    EXPECT_FALSE(texts.space);
    EXPECT_EQ(texts.reconnectAdvice, "Reconnect this drive to back up to it or open full-size originals stored only "
                                     "here. Its photos stay in your library.");
    EXPECT_EQ(texts.itemCount, "12,480 items");
    EXPECT_EQ(texts.storedBytes, "120 GB");
    // The pill depends on nothing but the online flag, and its text, tone and symbol are compared
    // as one value.
    EXPECT_EQ(statusPill(false), (SymbolLine{"Offline", Tone::orange, "bolt.horizontal.circle"}));
    EXPECT_EQ(statusPill(true), (SymbolLine{"Connected", Tone::green, "checkmark.circle.fill"}));
}

TEST(DestinationCardTexts, ItemWordAndMissingSummary) {
    const auto status = test::destinationStatus("Archive", true);
    // Without a summary the card shows zeros and not blanks, so a destination that holds nothing
    // yet still has both lines filled.
    const auto none = destinationCardTexts(status, std::nullopt, {}, english());
    EXPECT_EQ(none.itemCount, "0 items");
    EXPECT_EQ(none.storedBytes, "0 bytes");
    // Together with the zero above this covers the plural rule: 0 items, 1 item, 2 items.
    for (const auto& [count, text] : std::vector<std::pair<int64_t, QString>>{{1, "1 item"}, {2, "2 items"}}) {
        StorageDestinationSummary summary;
        summary.assetCount = count;
        EXPECT_EQ(destinationCardTexts(status, summary, {}, english()).itemCount, text);
    }
}

TEST(DestinationCardTexts, DestinationsOnOneVolumeNameEachOther) {
    auto a = test::destinationStatus("Archive", true, 1);
    auto b = test::destinationStatus("Travel SSD", true, 2);
    auto c = test::destinationStatus("Photo Drive", false, 3);
    auto d = test::destinationStatus("NAS", true, 4);  // no volume identifier
    // Three destinations share one volume identifier and the fourth has none. The third is
    // offline, yet it counts as a neighbour all the same.
    a.volumeUUID = b.volumeUUID = c.volumeUUID = "AAAA-1111";
    const std::vector<DestinationStatus> statuses{a, b, c, d};
    // The destination asked about is left out of its own list and the others keep their order.
    // Index 0 gives the second and third names, index 2 the first and second.
    EXPECT_EQ(destinationsSharingVolume(statuses, 0), (std::vector<std::string>{"Travel SSD", "Photo Drive"}));
    EXPECT_EQ(destinationsSharingVolume(statuses, 2), (std::vector<std::string>{"Archive", "Travel SSD"}));
    // A destination without a volume identifier is not matched with the others, so it gets no note
    // about shared space.
    EXPECT_TRUE(destinationsSharingVolume(statuses, 3).empty());
    EXPECT_EQ(destinationCardTexts(a, std::nullopt, destinationsSharingVolume(statuses, 0), english()).sharesNote,
              "Shares free space with Travel SSD, Photo Drive");
    EXPECT_FALSE(destinationCardTexts(d, std::nullopt, {}, english()).sharesNote);

    StorageDestinationSummary ofB;
    // Summaries are tied to destinations by the id written as a string, so the test has to build
    // the same string for the lookup to succeed.
    ofB.id = b.id().uuidString();
    ofB.assetCount = 5;
    // An unrelated summary comes first in the list, so a lookup that went by position would return
    // the wrong one.
    EXPECT_EQ(summaryOf(b, {StorageDestinationSummary{}, ofB}), ofB);
    // A destination whose id is not in the list gets an empty result, which the card then shows as
    // zeros.
    EXPECT_FALSE(summaryOf(a, {ofB}));
}

// ---- the adoption card --------------------------------------------------------------

TEST(LegacyAdoptionTexts, RunningSuccessAndFailureEachSaySo) {
    using State = NativeStorageController::LegacyImportState;
    // The name contains straight quotes of its own. They must come through unchanged inside the
    // curly quotes that the title adds.
    const State started{"Old \"Backup\"", 0, 0, true, std::nullopt, std::nullopt};
    const auto running = legacyAdoptionTexts(started, english());
    EXPECT_EQ(running.title, "Adopting your existing backup “Old \"Backup\"”");
    EXPECT_EQ(running.progress, (std::pair<int64_t, int64_t>(0, 1))) << "an empty total still draws a bar";
    // Only the bar replaces a total of 0 with 1. The sentence still gives the true figures, 0 of
    // 0.
    EXPECT_EQ(running.body, (ToneText{"Checking 0 of 0 items against their recorded SHA-256. Files are not copied, "
                                      "moved or changed.",
                                      Tone::secondary}));

    // With a real total the pair is passed on unchanged, and the sentence groups the digits of
    // both numbers.
    const auto midway = legacyAdoptionTexts(State{"Old", 1'200, 24'000, true, std::nullopt, std::nullopt}, english());
    EXPECT_EQ(midway.progress, (std::pair<int64_t, int64_t>(1'200, 24'000)));
    EXPECT_TRUE(midway.body->text.startsWith("Checking 1,200 of 24,000 items"));

    const auto failed =
        legacyAdoptionTexts(State{"Old", 5, 10, false, std::nullopt, "The drive was disconnected."}, english());
    EXPECT_EQ(failed.title, "Couldn't adopt your existing backup “Old”");
    EXPECT_NE(failed.title, "Existing backup adopted");
    // The state still carries 5 of 10 checked, but once the adoption has stopped there is no
    // progress pair, and so no bar.
    EXPECT_FALSE(failed.progress);
    EXPECT_EQ(failed.body, (ToneText{"The drive was disconnected.", Tone::red}));
    EXPECT_FALSE(failed.skippedNote);
}

TEST(LegacyAdoptionTexts, TheReportCountsPhonesAndSkippedItems) {
    // A null skipped text means that no note is expected. The note appears as soon as either skip
    // count is above zero, and then names both: the second row has 0 and 1, the third 1,500 and 0.
    // The imported count is grouped as "1,234", while the counts in the note are not, as in
    // "1500".
    const struct {
        int64_t imported, devices, unverified, mismatch;
        const char* body;
        const char* skipped;
    } cases[] = {
        {1'234, 1, 0, 0, "1,234 items now in your library from this folder, in place. 1 paired phone kept.", nullptr},
        {0, 0, 0, 1, "0 items now in your library from this folder, in place. 0 paired phones kept.",
         "Not adopted: 0 never finished backing up, 1 whose file is missing or changed. Back those dates up again to "
         "include them."},
        {5, 2, 1'500, 0, "5 items now in your library from this folder, in place. 2 paired phones kept.",
         "Not adopted: 1500 never finished backing up, 0 whose file is missing or changed. Back those dates up again "
         "to include them."},
    };
    for (const auto& c : cases) {
        LegacyImportReport report(test::uuidOf(1));
        report.importedAssets = c.imported;
        report.importedDevices = c.devices;
        report.skippedUnverified = c.unverified;
        report.skippedMismatch = c.mismatch;
        // Checked and total are equal and running is false, as at the end of an adoption. The
        // numbers in the text come from the report, so the 9s must not turn up in it.
        const auto texts = legacyAdoptionTexts({"Old", 9, 9, false, report, std::nullopt}, english());
        EXPECT_EQ(texts.title, "Existing backup adopted");
        EXPECT_EQ(texts.body, (ToneText{c.body, Tone::primary}));
        // The null pointer is turned into an empty optional first, because a note that is absent
        // and a note with empty text are different results.
        EXPECT_EQ(texts.skippedNote, c.skipped ? std::optional<QString>(c.skipped) : std::nullopt) << c.body;
    }
}

// ---- how backups work ----------------------------------------------------------------

TEST(HowBackupWorksTexts, TheFloorAndTheCleanupToolPersonaliseThePoints) {
    // 15 is the pause point in GB, and false leaves the cleanup tool out. This plain list is the
    // base that the second one is compared with further down.
    const auto plain = howBackupWorksPoints(15, false);
    // Fatal, because the checks below index up to entry 6.
    ASSERT_EQ(plain.size(), 7u);
    std::vector<std::string> symbols;
    for (const auto& point : plain) symbols.push_back(point.symbol);
    // Comparing the whole list pins the order as well as the symbols. The order matters here,
    // since the personalised points are found by position, 0 and 4.
    EXPECT_EQ(symbols, (std::vector<std::string>{"checkmark.shield.fill", "externaldrive.fill",
                                                 "arrow.up.left.and.arrow.down.right", "folder.fill",
                                                 "pause.circle.fill", "externaldrive.badge.plus",
                                                 "arrow.clockwise.circle.fill"}));
    // endsWith rather than contains: the first point has to stop here, with no sentence about the
    // cleanup tool after it.
    EXPECT_TRUE(plain[0].detail.endsWith("and never removes files from your drives."));
    EXPECT_TRUE(plain[4].detail.startsWith("If this computer's free space drops below 15 GB, Pelorin waits"));

    // Both arguments change at once. The flag affects point 0 and the pause point affects point 4,
    // and the loop below shows that the other five stay as they were.
    const auto withCleanup = howBackupWorksPoints(1000, true);
    EXPECT_TRUE(withCleanup[0].detail.endsWith(
        "from your drives. Removing items from the library is a separate tool, Free Up iCloud Space, that only "
        "acts when you ask and confirm."));
    EXPECT_TRUE(withCleanup[4].detail.contains("drops below 1000 GB,")) << "no digit grouping";
    for (size_t i = 1; i < 7; ++i) {
        if (i != 4) {
            EXPECT_EQ(withCleanup[i], plain[i]);
        }
    }
    // Compares every title with each later one, 21 pairs for seven points, so a title copied from
    // another point is caught.
    for (size_t i = 0; i < 7; ++i) {
        for (size_t j = i + 1; j < 7; ++j) EXPECT_NE(plain[i].title, plain[j].title);
    }
}

// ---- plan rows -------------------------------------------------------------------------

BackupPlan planIn(BackupPlan::State state) {
    // One month is enough for a valid plan. The state is set afterwards, so each case can ask for
    // any state without running a backup.
    auto plan = test::planWithSlots({test::monthSlot("2024-01", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 3)});
    plan.state = state;
    return plan;
}

TEST(PlanRowTexts, TheBadgeFollowsTheRunThenTheStoredState) {
    using S = BackupPlan::State;
    // The rows show the order of the rules. A running plan reads "Running" even if it is stored as
    // paused or also marked interrupted. Next comes the interrupted flag, which turns a stored
    // running state into "Interrupted". Only when both flags are off does the stored state decide.
    const struct {
        S state;
        bool running, interrupted;
        ToneText badge;
    } cases[] = {
        {S::paused, true, false, {"Running", Tone::indigo}},
        {S::running, true, true, {"Running", Tone::indigo}},
        {S::running, false, true, {"Interrupted", Tone::orange}},
        {S::ready, false, false, {"Not started", Tone::secondary}},
        {S::running, false, false, {"Running", Tone::indigo}},
        {S::paused, false, false, {"Paused", Tone::orange}},
        {S::failed, false, false, {"Stopped", Tone::red}},
        {S::complete, false, false, {"Complete", Tone::green}},
        {S::driveFull, false, false, {"Drive full", Tone::orange}},
        {S::continued, false, false, {"Continued on another drive", Tone::green}},
    };
    for (const auto& c : cases) {
        // No destination is set in this context, so the badge must not depend on having one.
        PlanRowContext context;
        context.running = c.running;
        context.interrupted = c.interrupted;
        EXPECT_EQ(planStateBadge(planIn(c.state), context), c.badge) << BackupPlan::rawValue(c.state);
    }
}

TEST(PlanRowTexts, ButtonRules) {
    using S = BackupPlan::State;
    const auto online = test::destinationStatus("Archive", true);
    const auto offline = test::destinationStatus("Archive", false);
    // An empty optional stands for a destination that is not registered, which is a different case
    // from one that is registered but offline.
    const std::optional<DestinationStatus> none;
    // The buttons are listed as: Pause shown, title of the start button (empty for none), start
    // enabled, Remove shown. The start button needs both canStart and a destination that is
    // online. In the offline and unregistered rows canStart is true, so only the destination can
    // be what disables it. The title stays even when the button is disabled.
    const struct {
        const char* what;
        S state;
        std::optional<DestinationStatus> destination;
        bool running, interrupted, canStart;
        PlanRowButtons buttons;
    } cases[] = {
        // Running: only Pause, whatever the stored state.
        {"running, stored paused", S::paused, online, true, false, false, {true, {}, false, false}},
        {"running, stored complete", S::complete, online, true, false, false, {true, {}, false, false}},
        // Open plans: the start title by rule, enabled only when startable.
        {"ready", S::ready, online, false, false, true, {false, "Start", true, true}},
        {"paused", S::paused, online, false, false, true, {false, "Resume", true, true}},
        {"failed", S::failed, online, false, false, true, {false, "Resume", true, true}},
        {"stored running", S::running, online, false, false, true, {false, "Resume", true, true}},
        {"interrupted", S::running, online, false, true, true, {false, "Resume interrupted backup", true, true}},
        {"interrupted, another runs", S::running, online, false, true, false,
         {false, "Resume interrupted backup", false, true}},
        {"drive full", S::driveFull, online, false, false, true, {false, "Resume on this drive", true, true}},
        {"another plan runs", S::ready, online, false, false, false, {false, "Start", false, true}},
        {"destination offline", S::paused, offline, false, false, true, {false, "Resume", false, true}},
        {"destination unregistered", S::ready, none, false, false, true, {false, "Start", false, true}},
        // Closed plans: only Remove.
        {"complete", S::complete, online, false, false, true, {false, {}, false, true}},
        {"continued", S::continued, online, false, false, true, {false, {}, false, true}},
        {"complete, offline", S::complete, offline, false, false, true, {false, {}, false, true}},
    };
    for (const auto& c : cases) {
        // Filled by position: destination, running, interrupted, canStart. Reordering the fields
        // of PlanRowContext could swap the three flags without an error from the compiler.
        const PlanRowContext context{c.destination, c.running, c.interrupted, c.canStart};
        EXPECT_EQ(planRowButtons(planIn(c.state), context), c.buttons) << c.what;
    }
}

TEST(PlanRowTexts, ScopeCountAndOfflineNote) {
    // The planned counts add up to 1,200 + 34 + 0 = 1,234, the figure expected in the count line.
    auto plan = test::planWithSlots({test::monthSlot("a", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 1'200),
                                     test::monthSlot("b", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z", 34),
                                     test::monthSlot("c", "2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z", 0)});
    plan.slots[0].state = BackupPlan::Slot::State::complete;
    // An empty month counts as done, as there is nothing in it to copy. With the complete one that
    // makes 2 of 3, and the middle month is left open.
    plan.slots[2].state = BackupPlan::Slot::State::empty;
    EXPECT_EQ(planCountLine(plan, english()), "2 of 3 months done · 1,234 items planned");
    // A plan without months must still give a full sentence with zeros.
    EXPECT_EQ(planCountLine(test::planWithSlots({}), english()), "0 of 0 months done · 0 items planned");

    // The context starts without a destination, so the scope line falls back to fixed words where
    // the destination's name would be.
    PlanRowContext context;
    EXPECT_EQ(planScopeLine(plan, context, english()), "All dates, including undated → Unregistered destination");
    EXPECT_FALSE(planOfflineNote(plan, context)) << "no note without a registered destination";
    // The same plan, now with a registered but offline destination: the scope line takes its name
    // and the offline note appears.
    context.destination = test::destinationStatus("Archive", false);
    EXPECT_EQ(planScopeLine(plan, context, english()), "All dates, including undated → Archive");
    EXPECT_EQ(planOfflineNote(plan, context), "Destination offline. Reconnect it to continue.");
    // The destination is still offline, but a complete plan has nothing left to continue, so it
    // does not ask for a reconnect.
    plan.state = BackupPlan::State::complete;
    EXPECT_FALSE(planOfflineNote(plan, context));
}

TEST(PlanRowTexts, ASuggestedNameFollowsARenamedDestination) {
    // Only the part after the arrow is replaced, and only if a destination is registered. A name
    // without an arrow is treated as the user's own and kept, and so is one with nothing after the
    // arrow. The third row shows that a name which is already right comes out the same.
    const struct {
        const char* name;
        std::optional<std::string> destination;
        const char* shown;
    } cases[] = {
        {"Everything → Old Drive", "Photo Drive", "Everything → Photo Drive"},
        {"Jan 2024 – Mar 2024 → Old Drive", "Photo Drive", "Jan 2024 – Mar 2024 → Photo Drive"},
        {"Everything → Photo Drive", "Photo Drive", "Everything → Photo Drive"},
        {"Everything → Old Drive", std::nullopt, "Everything → Old Drive"},
        {"Grandma's photos", "Photo Drive", "Grandma's photos"},
        {"Trailing arrow → ", "Photo Drive", "Trailing arrow → "},
    };
    for (const auto& c : cases) {
        PlanRowContext context;
        // The context's destination stays empty for the row that has no name, so that row keeps
        // the old drive's name as it was stored.
        if (c.destination) context.destination = test::destinationStatus(*c.destination, true);
        // The names contain an arrow and a dash outside ASCII, so the expected text is decoded
        // explicitly as UTF-8.
        EXPECT_EQ(planTitle(test::planWithSlots({}, c.name), context), QString::fromUtf8(c.shown)) << c.name;
    }
}

TEST(PlanRowTexts, MonthCells) {
    using S = BackupPlan::Slot::State;
    // A month copied by this plan and one that was already stored look the same, so the two can
    // only be told apart by the help text checked below.
    const struct {
        S state;
        SlotLook look;
    } cases[] = {
        {S::pending, {"circle", Tone::secondary}},
        {S::running, {"arrow.down.circle", Tone::indigo}},
        {S::paused, {"pause.circle", Tone::orange}},
        {S::failed, {"exclamationmark.circle", Tone::red}},
        {S::complete, {"checkmark.circle.fill", Tone::green}},
        {S::alreadyStored, {"checkmark.circle.fill", Tone::green}},
        {S::empty, {"minus.circle", Tone::secondary}},
    };
    for (const auto& c : cases) EXPECT_EQ(slotLook(c.state), c.look) << BackupPlan::Slot::rawValue(c.state);

    auto slot = test::monthSlot("a", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 1'200);
    // The cell shows the bare number, 1200, without the grouping that the plan's count line uses.
    EXPECT_EQ(slotCountText(slot), "1200");
    // Without an error the help text is the raw name of the state.
    EXPECT_EQ(slotHelpText(slot), "pending");
    slot.state = S::alreadyStored;
    EXPECT_EQ(slotHelpText(slot), "alreadyStored");
    // The backed-up count is optional. Set to 0 it still counts as known, so a test for a non-zero
    // value in place of a test for presence would wrongly show 1200 here.
    slot.backedUpAssetCount = 0;
    EXPECT_EQ(slotCountText(slot), "0") << "a backed-up count of 0 wins over the planned count";
    slot.state = S::failed;
    // An error message takes the place of the raw state name, so the help text says why the month
    // failed and not just "failed".
    slot.lastError = "The drive was disconnected.";
    EXPECT_EQ(slotHelpText(slot), "The drive was disconnected.");
}

TEST(PlanRowTexts, ScopeTextOfSelections) {
    const Calendar utc = Calendar::gregorianUTC();
    // Tokyo is nine hours ahead of UTC, so its January 1 begins at 15:00 UTC on December 31. If
    // such a start were read in another zone's days, the text would begin with Dec 31, 2023.
    const Calendar tokyo(*TimeZone::named("Asia/Tokyo"));
    // Noon UTC is 21:00 in Tokyo, so both instants fall on the same dates, January 1 and January
    // 31, in either calendar. The two calendars can therefore share one expected text.
    const auto january = [](const Calendar& calendar, bool undated) {
        return BackupSelection::days(test::utc("2024-01-01T12:00:00Z"), test::utc("2024-01-31T12:00:00Z"), calendar,
                                     undated);
    };
    // A range that begins in 1900 reads as "All dated items", with no dates at all, even though it
    // has an end date. The undated suffix is added only if the selection includes undated items.
    const struct {
        const char* what;
        BackupSelection selection;
        const char* text;
    } cases[] = {
        {"all, with undated", BackupSelection::all(), "All dates, including undated"},
        {"January", january(utc, false), "Jan 1, 2024 – Jan 31, 2024"},
        {"January + undated", january(utc, true), "Jan 1, 2024 – Jan 31, 2024 + undated"},
        {"January in Tokyo days", january(tokyo, false), "Jan 1, 2024 – Jan 31, 2024"},
        {"from 1900", BackupSelection::days(test::utc("1900-06-01T00:00:00Z"), test::utc("2024-01-01T00:00:00Z"), utc,
                                            false),
         "All dated items"},
    };
    // Each selection brings its own calendar, and the formats passed here are the same for all of
    // them, so the Tokyo row has to get its days from the selection.
    for (const auto& c : cases) EXPECT_EQ(scopeText(c.selection, english()), QString::fromUtf8(c.text)) << c.what;

    // Tokyo's January read with a New York fallback still cuts days in Tokyo.
    EXPECT_EQ(scopeText(january(tokyo, false), LocaleFormats("en_US", "America/New_York")),
              "Jan 1, 2024 – Jan 31, 2024");
}

// ---- this computer's disk and the space wait ------------------------------------------

TEST(MacDiskTexts, PillAndFreeSpaceLine) {
    const int64_t floor = 30'000'000'000;
    // The waiting flag comes first: with 80 GB free the pill still says that it waits. Otherwise
    // the pill compares exact bytes with the floor. Exactly 30 GB is enough, while one byte less
    // turns it orange although the rounded text still reads "30 GB free". With several volumes the
    // line takes the one with the least free space and names it, the first one on a tie. A single
    // volume is not named.
    const struct {
        const char* what;
        std::vector<VolumeReading> disks;
        bool waiting;
        ToneText pill;
        const char* line;
    } cases[] = {
        {"no readings", {}, false, {"Room to work", Tone::green}, "Free space unknown"},
        {"one volume, roomy", {{"This Mac", 80'000'000'000}}, false, {"Room to work", Tone::green}, "80 GB free"},
        {"exactly the floor", {{"This Mac", floor}}, false, {"Room to work", Tone::green}, "30 GB free"},
        {"below the floor", {{"This Mac", floor - 1}}, false, {"Below pause point", Tone::orange}, "30 GB free"},
        {"waiting", {{"This Mac", 80'000'000'000}}, true, {"Waiting for space", Tone::orange}, "80 GB free"},
        {"two, the fullest named", {{"Home", 90'000'000'000}, {"Photos", 40'000'000'000}}, false,
         {"Room to work", Tone::green}, "40 GB free on the fullest disk (Photos)"},
        {"equal readings, the first", {{"Home", 40'000'000'000}, {"Photos", 40'000'000'000}}, false,
         {"Room to work", Tone::green}, "40 GB free on the fullest disk (Home)"},
    };
    for (const auto& c : cases) {
        // The braces hold the readings, the floor, the 5 GB that must be regained above it, and
        // the waiting flag, in that order.
        const auto texts = macDiskTexts({c.disks, floor, 5'000'000'000, c.waiting}, english());
        EXPECT_EQ(texts.pill, c.pill) << c.what;
        EXPECT_EQ(texts.freeSpaceLine, c.line) << c.what;
    }
}

TEST(MacDiskTexts, TheExplanationNamesTheResumePoint) {
    // The resume point is the floor plus the hysteresis: 30 GB and the default of 5 GB give the 35
    // GB in the text. The gap keeps a backup from stopping and starting over and over while free
    // space hovers around the floor. If the default changes, the expected text has to change with
    // it.
    const InternalDiskPolicy policy(30 * InternalDiskPolicy::gigabyte, InternalDiskPolicy::defaultHysteresisBytes, 1, 1);
    // The readings are left empty on purpose: the explanation is built from the two policy values
    // and must not need a measured disk.
    const auto texts = macDiskTexts({{}, policy.floorBytes, policy.hysteresisBytes, false}, english());
    EXPECT_EQ(texts.explanation,
              "Pelorin copies each original straight from your photo library folder to your drive, one file at "
              "a time. Below this point Pelorin waits between files and resumes on its own above 35 GB. A "
              "backup never deletes anything.");
    // Like the point about the pause in the dialog, this text shows the number without digit
    // grouping.
    EXPECT_EQ(macFloorValueText(1000), "1000 GB free");
}

TEST(MacDiskTexts, AWaitShowsTwoLinesAndAdviceOnceStalled) {
    // After the name come the free space, the pause point and the resume point, then a date and
    // the stalled flag. The three sizes appear in the summary as 12.3, 30 and 35 GB. The name does
    // not appear in it; the sentence says "This computer" instead.
    SpaceWait wait{"This Mac", 12'300'000'000, 30'000'000'000, 35'000'000'000, Date(0), false};
    const auto calm = spaceWaitTexts(wait, english());
    EXPECT_EQ(calm.summary, "This computer has 12.3 GB free. Pelorin pauses below 30 GB and continues by "
                            "itself above 35 GB.");
    EXPECT_EQ(calm.clearing, "Pelorin waits for free space on this computer to grow. Nothing is deleted from "
                             "your library.");
    // A wait that has only just begun gives no advice, so the list is empty and not a heading
    // without entries.
    EXPECT_TRUE(calm.stalledAdvice.isEmpty());

    // Only this flag changes, so the advice below can come from nothing else.
    wait.stalled = true;
    const auto stalled = spaceWaitTexts(wait, english());
    // One heading and three suggestions. The check is fatal because entry 3 is read below.
    ASSERT_EQ(stalled.stalledAdvice.size(), 4);
    EXPECT_EQ(stalled.stalledAdvice[0], "Free space hasn't grown for a while. You can:");
    EXPECT_TRUE(stalled.stalledAdvice[3].startsWith("• Lower the pause point on this page (not below 15 GB)"));
}

} // namespace
} // namespace pelorin
