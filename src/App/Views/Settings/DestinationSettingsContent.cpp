/*
 * Turns a destination's status and optional totals into display strings, without widgets or stored
 * state. make() yields the same six entries in the same order on every call, with a dash, a zero
 * or a sentence standing in for what isn't known. Callers can therefore build a grid once and
 * afterwards replace values by index.
 */
#include "App/Views/Settings/DestinationSettingsContent.h"

#include "Platform/Files/FolderBookmarks.h"

#include <system_error>

namespace pelorin {

namespace {

QString counted(const DestinationSettingsContent::Formats& formats, int64_t count, const char* one,
                const char* many) {
    // Only exactly 1 takes the singular, so zero gives "0 items". The number goes through the
    // caller's format; the words are plain Latin-1 literals.
    return formats.count(count) + QLatin1Char(' ') + QString::fromLatin1(count == 1 ? one : many);
}

/// Where an unplugged destination was when it was added: the path its
/// bookmark recorded, usually the drive's mount point.
QString offlineFolder(const DestinationStatus& status) {
    // decode() reports bytes that aren't a bookmark with std::system_error, and only that is
    // handled here. An empty path falls through to the same general sentence.
    try {
        const std::string path = FolderBookmarks::decode(status.location.root.bookmark).path;
        if (!path.empty()) return QStringLiteral("Not connected — last at ") + QString::fromStdString(path);
    } catch (const std::system_error&) {
        // A bookmark that isn't one says nothing about the place.
    }
    return QStringLiteral("Not connected — last known location unavailable");
}

} // namespace

DestinationSettingsContent DestinationSettingsContent::make(const DestinationStatus& status,
                                                            const std::optional<StorageDestinationSummary>& summary,
                                                            const Formats& formats) {
    DestinationSettingsContent content;
    auto& details = content.details;
    // Must stay first: the settings row shortens the value at index 0 and gives it a tooltip.
    details.emplace_back("Folder", status.path ? QString::fromStdString(*status.path) : offlineFolder(status));
    QString volume = QStringLiteral("—");
    if (status.volumeName) {
        volume = QString::fromStdString(*status.volumeName);
        // An unknown kind of drive is treated like an external one and gets no suffix.
        if (status.isInternal.value_or(false)) volume += QStringLiteral(" (internal)");
    }
    details.emplace_back("Volume", volume);
    // Being offline is tested first, so the writable flag counts only for a connected drive.
    details.emplace_back("Writable", !status.isOnline   ? QStringLiteral("—")
                                     : status.isWritable ? QStringLiteral("Yes")
                                                         : QStringLiteral("No — read only"));
    // The total decides whether there is anything to show; a missing free amount beside a known
    // total reads as zero bytes.
    details.emplace_back("Capacity", status.totalBytes ? formats.bytes(status.availableBytes.value_or(0)) +
                                                             QStringLiteral(" free of ") +
                                                             formats.bytes(*status.totalBytes)
                                                       : QStringLiteral("Unknown"));
    // Without a summary the totals read as zero, not as unknown.
    const int64_t items = summary ? summary->assetCount : 0;
    const int64_t files = summary ? summary->resourceCount : 0;
    details.emplace_back("Stored here", counted(formats, items, "item", "items") + QStringLiteral(", ") +
                                            counted(formats, files, "file", "files") + QStringLiteral(", ") +
                                            formats.bytes(summary ? summary->storedBytes : 0));
    details.emplace_back("Verified chunks", QStringLiteral("%1 complete").arg(summary ? summary->completeChunks : 0));
    return content;
}

std::pair<QString, PhaseBadge::Tone> DestinationSettingsContent::chunkStateLabel(BackupChunk::State state) {
    using State = BackupChunk::State;
    switch (state) {
    case State::planned: return {"Planned", PhaseBadge::Tone::orange};
    case State::running: return {"Running", PhaseBadge::Tone::orange};
    case State::paused: return {"Paused", PhaseBadge::Tone::orange};
    case State::failed: return {"Failed", PhaseBadge::Tone::red};
    case State::complete: return {"Complete", PhaseBadge::Tone::green};
    }
    // Reached only by a value outside the listed states. The switch has no default, so compilers
    // that check enum switches can point out a newly added state.
    return {"Planned", PhaseBadge::Tone::orange};
}

} // namespace pelorin
