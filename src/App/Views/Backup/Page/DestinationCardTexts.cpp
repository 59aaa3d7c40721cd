/*
 * Turns one destination's status, its library summary and the names sharing its volume into the
 * finished strings and tones of a card. summaryOf and destinationsSharingVolume pick the second
 * and third argument of destinationCardTexts out of the full lists. Nothing is kept between calls.
 */
#include "App/Views/Backup/Page/DestinationCardTexts.h"

#include <QStringList>

namespace pelorin {

SymbolLine statusPill(bool online) {
    if (online) return {QStringLiteral("Connected"), StatusTone::green, "checkmark.circle.fill"};
    return {QStringLiteral("Offline"), StatusTone::orange, "bolt.horizontal.circle"};
}

DestinationCardTexts destinationCardTexts(const DestinationStatus& status,
                                          const std::optional<StorageDestinationSummary>& summary,
                                          const std::vector<std::string>& sharesWith, const LocaleFormats& formats) {
    DestinationCardTexts texts;
    if (!status.isOnline) {
        texts.volumeSymbol = "externaldrive.badge.xmark";
        texts.volumeSymbolTinted = false;
    } else {
        // An unknown answer counts as external, so only a volume known to be internal gets the
        // internal symbol.
        texts.volumeSymbol = status.isInternal.value_or(false) ? "internaldrive.fill" : "externaldrive.fill";
    }
    texts.name = QString::fromStdString(status.location.name);
    // A folder on a file system without a label (most internal disks, many
    // network shares) is named by its path: "Not connected" only when it is.
    if (status.volumeName) {
        // The name wins even when offline: a drive whose status still carries a volume name shows
        // that name, not "Not connected".
        texts.volumeLine = QString::fromStdString(*status.volumeName);
    } else if (!status.isOnline) {
        texts.volumeLine = QStringLiteral("Not connected");
    } else {
        texts.volumeLine = status.path ? QString::fromStdString(*status.path) : QString();
    }

    if (status.isOnline) {
        // Both figures must be known and the capacity at least 1, so a volume reporting zero gets
        // no bar.
        if (status.totalBytes && status.availableBytes && *status.totalBytes >= 1) {
            const int64_t total = *status.totalBytes;
            const int64_t available = *status.availableBytes;
            // The limit uses integer division: with 1000 bytes in total, 99 available is below 100
            // and gives orange with 901 used, while 100 available gives indigo.
            texts.space = DestinationSpaceBar{
                total - available, total, available < total / 10 ? StatusTone::orange : StatusTone::indigo,
                formats.bytes(available) + QStringLiteral(" free of ") + formats.bytes(total)};
        }
    } else {
        texts.reconnectAdvice = QStringLiteral(
            "Reconnect this drive to back up to it or open full-size originals stored only here. Its photos stay in "
            "your library.");
    }

    // A destination for which summaryOf found nothing counts as zero items and zero bytes.
    const int64_t items = summary ? summary->assetCount : 0;
    texts.itemCount = formats.count(items) + (items == 1 ? QStringLiteral(" item") : QStringLiteral(" items"));
    texts.storedBytes = formats.bytes(summary ? summary->storedBytes : 0);

    if (!sharesWith.empty()) {
        QStringList names;
        for (const std::string& name : sharesWith) names << QString::fromStdString(name);
        texts.sharesNote = QStringLiteral("Shares free space with ") + names.join(QStringLiteral(", "));
    }
    return texts;
}

std::vector<std::string> destinationsSharingVolume(const std::vector<DestinationStatus>& statuses, size_t index) {
    std::vector<std::string> names;
    const DestinationStatus& self = statuses.at(index);
    // Two absent UUIDs compare equal, so without this exit destinations that name no volume would
    // be listed as sharing one.
    if (!self.volumeUUID) return names;
    for (const DestinationStatus& other : statuses) {
        // Compared by identifier, not by position, so a second entry for the same destination is
        // not listed as its own neighbour.
        if (other.id() != self.id() && other.volumeUUID == self.volumeUUID) names.push_back(other.location.name);
    }
    return names;
}

std::optional<StorageDestinationSummary> summaryOf(const DestinationStatus& status,
                                                   const std::vector<StorageDestinationSummary>& summaries) {
    const std::string id = status.id().uuidString();
    for (const StorageDestinationSummary& summary : summaries) {
        if (summary.id == id) return summary;
    }
    return std::nullopt;
}

} // namespace pelorin
