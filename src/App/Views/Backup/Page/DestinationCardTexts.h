#pragma once
// What a destination card and its connected/offline pill say for one
// destination: the volume symbol, the volume line, the space bar and its
// text, the reconnect advice, the stored totals and the shared-volume note;
// and which other destinations share a volume with it. Pure functions of
// their inputs; any thread.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusTone.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

/// The connected/offline pill.
SymbolLine statusPill(bool online);

struct DestinationSpaceBar {
    int64_t usedBytes = 0;
    int64_t totalBytes = 0;
    /// Orange when less than a tenth is free, indigo otherwise.
    StatusTone tone = StatusTone::indigo;
    /// "<free> free of <total>".
    QString text;
    friend bool operator==(const DestinationSpaceBar&, const DestinationSpaceBar&) = default;
};

struct DestinationCardTexts {
    std::string volumeSymbol;
    /// The gradient when connected, the secondary colour when offline.
    bool volumeSymbolTinted = true;
    QString name;
    /// The volume name, or "Not connected".
    QString volumeLine;
    /// Only for a connected destination whose volume reports a capacity.
    std::optional<DestinationSpaceBar> space;
    /// Only for an offline destination.
    std::optional<QString> reconnectAdvice;
    /// "3 items", "1 item".
    QString itemCount;
    QString storedBytes;
    /// "Shares free space with A, B", when any other destination does.
    std::optional<QString> sharesNote;
};

DestinationCardTexts destinationCardTexts(const DestinationStatus& status,
                                          const std::optional<StorageDestinationSummary>& summary,
                                          const std::vector<std::string>& sharesWith, const LocaleFormats& formats);

/// The names of the other statuses (different identifier) on the volume of
/// `statuses[index]`, in list order; empty when that status names no volume.
std::vector<std::string> destinationsSharingVolume(const std::vector<DestinationStatus>& statuses, size_t index);

/// The first summary whose id is the upper-case text of `status`'s
/// destination identifier.
std::optional<StorageDestinationSummary> summaryOf(const DestinationStatus& status,
                                                   const std::vector<StorageDestinationSummary>& summaries);

} // namespace pelorin
