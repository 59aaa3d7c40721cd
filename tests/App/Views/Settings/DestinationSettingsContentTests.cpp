// The destination settings row's details without a widget: folder, volume,
// writability, capacity and stored totals for online, offline (with the place
// it was last at when its bookmark tells), internal and unknown cases, and
// the chunk state labels.

#include "App/Views/Settings/DestinationSettingsContent.h"
#include "Platform/Files/FolderBookmarks.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

// Fixed formats, so the expected texts don't depend on the machine's locale: counts get English
// grouping (12345 becomes "12,345"), while sizes are plain digits with a unit (9000 becomes "9000
// B").
const DestinationSettingsContent::Formats kSettingsFormats{
    [](int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); },
    [](int64_t n) { return QString::number(n) + " B"; }};

// The baseline the online cases start from; each of them changes only the fields it is about, so a
// differing detail can be traced to that field.
DestinationStatus onlineStatus() {
    DestinationStatus status;
    status.location.name = "Photo Drive";
    status.isOnline = true;
    status.path = "/media/me/Photo Drive/Backups";
    status.volumeName = "Photo Drive";
    status.isInternal = false;
    status.isWritable = true;
    status.totalBytes = 1'000;
    status.availableBytes = 250;
    return status;
}

// Finds a detail by its label, so the tests don't depend on the order of the rows. A label that
// isn't there gives "<missing>" instead of an empty string, which makes the failed comparison say
// what went wrong.
QString settingsDetail(const DestinationSettingsContent& content, const char* label) {
    for (const auto& [l, v] : content.details)
        if (l == label) return v;
    return "<missing>";
}

TEST(DestinationSettingsContent, TheDetailsFollowTheStatusAndTheSummary) {
    StorageDestinationSummary many;
    many.assetCount = 12'345;
    many.resourceCount = 20'000;
    many.storedBytes = 9'000;
    many.completeChunks = 7;
    StorageDestinationSummary one;
    one.assetCount = 1;
    one.resourceCount = 1;
    one.storedBytes = 5;
    one.completeChunks = 1;

    DestinationStatus internal = onlineStatus();
    internal.isInternal = true;
    DestinationStatus unknownInternal = onlineStatus();
    // Unknown is not the same as internal: the volume must then read "Photo Drive" without the
    // "(internal)" suffix.
    unknownInternal.isInternal.reset();
    DestinationStatus readOnly = onlineStatus();
    readOnly.isWritable = false;
    // The total of 1000 stays known here, so the capacity still reads as a sentence, with 0 in
    // place of the unknown free space. "Unknown" is expected only for the offline cases.
    readOnly.availableBytes.reset();
    // Built from the location alone, which has no bookmark in this baseline, so there is no last
    // place to name and volume, writability and capacity have nothing to show.
    DestinationStatus offline = DestinationStatus::offline(onlineStatus().location);
    DestinationStatus unplugged = offline;
    // The folder path in the bookmark is what the row is expected to show after "last at",
    // although the status itself is offline.
    unplugged.location.root.bookmark =
        FolderBookmarks::encode({"/media/me/Photo Drive/Backups", "dev:8:17", 12, "/Backups"});
    DestinationStatus brokenBookmark = offline;
    // Three bytes that don't decode as a bookmark. The row must fall back to the same text as with
    // no bookmark at all.
    brokenBookmark.location.root.bookmark = {1, 2, 3};

    // The status and the summary vary independently: an offline drive keeps its stored totals
    // because they come from the summary, and a missing summary reads as zeros. The summary with
    // counts of 1 covers the singular "1 item, 1 file".
    const struct {
        const char* name;
        DestinationStatus status;
        std::optional<StorageDestinationSummary> summary;
        const char* folder;
        const char* volume;
        const char* writable;
        const char* capacity;
        const char* stored;
        const char* chunks;
    } cases[] = {
        {"online external", onlineStatus(), many, "/media/me/Photo Drive/Backups", "Photo Drive", "Yes",
         "250 B free of 1000 B", "12,345 items, 20,000 files, 9000 B", "7 complete"},
        {"internal, singular", internal, one, "/media/me/Photo Drive/Backups", "Photo Drive (internal)", "Yes",
         "250 B free of 1000 B", "1 item, 1 file, 5 B", "1 complete"},
        {"internal unknown, no summary", unknownInternal, std::nullopt, "/media/me/Photo Drive/Backups",
         "Photo Drive", "Yes", "250 B free of 1000 B", "0 items, 0 files, 0 B", "0 complete"},
        {"read only, free space unknown", readOnly, std::nullopt, "/media/me/Photo Drive/Backups", "Photo Drive",
         "No — read only", "0 B free of 1000 B", "0 items, 0 files, 0 B", "0 complete"},
        {"offline without a path", offline, many, "Not connected — last known location unavailable", "—", "—",
         "Unknown", "12,345 items, 20,000 files, 9000 B", "7 complete"},
        {"unplugged from its mount point", unplugged, many, "Not connected — last at /media/me/Photo Drive/Backups",
         "—", "—", "Unknown", "12,345 items, 20,000 files, 9000 B", "7 complete"},
        {"offline, bookmark unreadable", brokenBookmark, many, "Not connected — last known location unavailable",
         "—", "—", "Unknown", "12,345 items, 20,000 files, 9000 B", "7 complete"},
    };
    for (const auto& c : cases) {
        const auto content = DestinationSettingsContent::make(c.status, c.summary, kSettingsFormats);
        // These checks don't stop at a failure, so one run reports each wrong detail of each case,
        // with the case's name.
        EXPECT_EQ(settingsDetail(content, "Folder"), c.folder) << c.name;
        EXPECT_EQ(settingsDetail(content, "Volume"), c.volume) << c.name;
        EXPECT_EQ(settingsDetail(content, "Writable"), c.writable) << c.name;
        EXPECT_EQ(settingsDetail(content, "Capacity"), c.capacity) << c.name;
        EXPECT_EQ(settingsDetail(content, "Stored here"), c.stored) << c.name;
        EXPECT_EQ(settingsDetail(content, "Verified chunks"), c.chunks) << c.name;
    }
}

TEST(DestinationSettingsContent, ChunkStatesReadAsTheirNamesInTheirColours) {
    using State = BackupChunk::State;
    // Planned, running and paused share one tone, so for these only the label tells them apart;
    // failed and complete each have their own.
    const struct {
        State state;
        const char* label;
        PhaseBadge::Tone tone;
    } cases[] = {{State::planned, "Planned", PhaseBadge::Tone::orange}, {State::running, "Running", PhaseBadge::Tone::orange},
                 {State::paused, "Paused", PhaseBadge::Tone::orange},   {State::failed, "Failed", PhaseBadge::Tone::red},
                 {State::complete, "Complete", PhaseBadge::Tone::green}};
    for (const auto& c : cases) {
        const auto [label, tone] = DestinationSettingsContent::chunkStateLabel(c.state);
        EXPECT_EQ(label, QString(c.label));
        EXPECT_EQ(tone, c.tone) << c.label;
    }
}

} // namespace
} // namespace pelorin
