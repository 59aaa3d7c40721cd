// The drive-full card's rules without a widget: what is left of the plan,
// the explanation and hint with and without the full drive's status, the
// other destinations offered and which of them may be continued on.

#include "App/Views/Backup/Run/DriveFullContent.h"

#include "PelorinCore/Backup/BackupSelection.h"
#include "TestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using SlotStateKind = BackupPlan::Slot::State;

// Starts from the offline status of a named location and then overwrites the two fields the card's
// rules read. Online with std::nullopt for the bytes is therefore a state of its own, reachable
// drive but unknown free space, which is not the same as 0 bytes free.
DestinationStatus statusOf(const UUID& id, const char* name, bool online, std::optional<int64_t> available) {
    StorageLocation location;
    location.name = name;
    location.root.identity.destinationID = id;
    DestinationStatus status = DestinationStatus::offline(location);
    status.isOnline = online;
    status.availableBytes = available;
    return status;
}

// Fixed formats keep the expected texts independent of the machine's locale: 12345 items read
// "12,345", while bytes are written unscaled, so 2000 gives "2000 B". The cast picks QLocale's
// qlonglong overload whatever type int64_t stands for on the platform.
const DriveFullContent::Formats kDriveFullFormats{
    [](int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); },
    [](int64_t n) { return QString::number(n) + " B"; }};

// Builds a drive-full plan from (state, item count) pairs. Slot states and the plan's own state
// are assigned after construction, because the constructor arguments used here carry neither.
BackupPlan planOn(const UUID& destination, std::vector<std::pair<SlotStateKind, int64_t>> slots) {
    std::vector<BackupPlan::Slot> list;
    for (const auto& [state, count] : slots) {
        // The size is read before the slot is added, so ids run s0, s1, s2 in the order given.
        list.emplace_back("s" + std::to_string(list.size()), "S", BackupSelection::all(), count);
        list.back().state = state;
    }
    BackupPlan plan("Everything", test::randomUUID(), destination, BackupSelection::all(), std::move(list), false, 0,
                    BackupOrder::oldestFirst, Date(0), test::systemIdentifiers());
    plan.state = BackupPlan::State::driveFull;
    return plan;
}

// Only months that still need copying are counted. In the first row pending 12,000 and failed 345
// make 2 months and 12,345 items, while the complete and the empty month add nothing. In the
// second row the paused month counts with its 3 items and the already stored one does not.
TEST(DriveFullContent, TheExplanationCountsWhatIsLeftAndNamesTheFullDriveWhenItIsKnown) {
    const UUID full = test::randomUUID();
    const std::vector<DestinationStatus> withFull{statusOf(full, "Photo Drive", true, 10)};
    const struct {
        const char* name;
        std::vector<std::pair<SlotStateKind, int64_t>> slots;
        std::vector<DestinationStatus> statuses;
        const char* explanation;
        // A null hint means the row doesn't check the hint at all, not that an empty one is
        // expected.
        const char* hint;
    } cases[] = {
        {"several months, grouped count",
         {{SlotStateKind::complete, 5}, {SlotStateKind::pending, 12'000}, {SlotStateKind::failed, 345}, {SlotStateKind::empty, 7}},
         withFull,
         "“Photo Drive” reached the space you asked Pelorin to keep free. Everything copied so far stays on it. "
         "2 months (12,345 items) still need a home.",
         "Or free space on “Photo Drive” and choose Resume on this drive below. You can quit now; this choice waits "
         "for you."},
        {"one month", {{SlotStateKind::alreadyStored, 5}, {SlotStateKind::paused, 3}}, withFull,
         "“Photo Drive” reached the space you asked Pelorin to keep free. Everything copied so far stays on it. "
         "1 month (3 items) still need a home.",
         nullptr},
        {"nothing left, destination forgotten", {{SlotStateKind::complete, 5}}, {},
         "“The destination” reached the space you asked Pelorin to keep free. Everything copied so far stays on it. "
         "0 months (0 items) still need a home.",
         "Or free space on “the drive” and choose Resume on this drive below. You can quit now; this choice waits "
         "for you."},
    };
    // The plan's destination is the same id in each row; what varies is whether the statuses
    // contain it. With an empty list the name is unknown, and the explanation and the hint fall
    // back to different words, "The destination" and "the drive".
    for (const auto& c : cases) {
        const auto content = DriveFullContent::make(planOn(full, c.slots), c.statuses, kDriveFullFormats);
        EXPECT_EQ(content.explanation, QString(c.explanation)) << c.name;
        // Without this guard QString(nullptr) would give a null string, which compares equal to an
        // empty one, and the row would wrongly demand an empty hint.
        if (c.hint) {
            EXPECT_EQ(content.hint, QString(c.hint)) << c.name;
        }
    }
}

TEST(DriveFullContent, OtherDestinationsAreOfferedInOrderAndOnlyAnOnlineOneCanBeContinuedOn) {
    const UUID full = test::randomUUID(), offline = test::randomUUID(), unknown = test::randomUUID(),
               roomy = test::randomUUID();
    // The full drive sits in the middle of the list, so leaving it out must not disturb the order
    // of the others. The offline disk comes first and has a known 99 bytes, which shows that
    // neither position nor known space makes up for being offline.
    const std::vector<DestinationStatus> statuses{
        statusOf(offline, "Old Disk", false, 99), statusOf(full, "Photo Drive", true, 10),
        statusOf(unknown, "NAS", true, std::nullopt), statusOf(roomy, "Big Disk", true, 2'000)};
    const auto content = DriveFullContent::make(planOn(full, {{SlotStateKind::pending, 1}}), statuses, kDriveFullFormats);

    // Has to be an ASSERT: the indexing below would run past the end if fewer choices came back.
    ASSERT_EQ(content.choices.size(), 3u) << "the full drive is not offered";
    // Being offline wins over the known byte count in the label: "offline" is shown, not "99 B
    // free".
    EXPECT_EQ(content.choices[0], (DriveFullContent::Choice{offline, "Old Disk · offline", false}));
    EXPECT_EQ(content.choices[1], (DriveFullContent::Choice{unknown, "NAS · free space unknown", true}));
    EXPECT_EQ(content.choices[2], (DriveFullContent::Choice{roomy, "Big Disk · 2000 B free", true}));
    // The first choice that can be continued on is the second entry, even though its free space is
    // unknown and a later one has 2000 bytes.
    EXPECT_EQ(content.firstOnlineChoice(), unknown) << "offline entries are passed over";

    // canContinue looks the target up in the current statuses, so an id that is no longer among
    // them is refused just like no choice at all. Unknown free space does not block continuing.
    const struct {
        const char* name;
        std::optional<UUID> target;
        bool can;
    } cases[] = {{"no choice", std::nullopt, false},
                 {"offline", offline, false},
                 {"no status (forgotten meanwhile)", test::randomUUID(), false},
                 {"online, free space unknown", unknown, true},
                 {"online", roomy, true}};
    for (const auto& c : cases) EXPECT_EQ(DriveFullContent::canContinue(c.target, statuses), c.can) << c.name;
}

// Two ways to end up without a preselection: the only online drive is the full one itself, or the
// only other drive is offline. The result is then an empty optional, which EXPECT_FALSE tests.
TEST(DriveFullContent, WithNoOtherOnlineDestinationNothingIsPreselected) {
    const UUID full = test::randomUUID();
    const BackupPlan plan = planOn(full, {{SlotStateKind::pending, 1}});
    EXPECT_FALSE(DriveFullContent::make(plan, {statusOf(full, "Photo Drive", true, 1)}, kDriveFullFormats).firstOnlineChoice());
    EXPECT_FALSE(DriveFullContent::make(plan, {statusOf(test::randomUUID(), "Off", false, 1)}, kDriveFullFormats)
                     .firstOnlineChoice());
}

} // namespace
} // namespace pelorin
