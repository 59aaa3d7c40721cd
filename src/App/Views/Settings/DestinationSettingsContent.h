#pragma once
// The texts of one destination's settings row, from its live status and the
// hub catalog's totals: the details grid and the chunk state labels. Pure;
// the formatting of counts and byte amounts is passed in.

#include "App/Views/Backup/Run/RunCardContent.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupChunk.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace pelorin {

struct DestinationSettingsContent {
    /// The integer and byte-count formats of the user's locale.
    struct Formats {
        std::function<QString(int64_t)> count;
        std::function<QString(int64_t)> bytes;
    };

    /// Label and value, in the grid's order.
    std::vector<std::pair<QString, QString>> details;

    static DestinationSettingsContent make(const DestinationStatus& status,
                                           const std::optional<StorageDestinationSummary>& summary,
                                           const Formats& formats);

    /// The state's own name with a capital first letter, and its colour.
    static std::pair<QString, PhaseBadge::Tone> chunkStateLabel(BackupChunk::State state);
};

} // namespace pelorin
