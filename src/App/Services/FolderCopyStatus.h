#pragma once
// The latest report of the folder-copy engine, as the central state mirrors
// it for the folder-copy dashboard and the menu-bar item. The engine arrives
// with its own subsystem; until then the model only holds the idle report.
// A plain value.

#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct FolderCopyStatus {
    enum class Phase { idle, scanning, downloading, paused, finished, failed };
    struct Progress {
        std::int64_t total = 0;    ///< items to back up
        std::int64_t verified = 0; ///< items copied and verified
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    Phase phase = Phase::idle;
    std::string failure; ///< the failure's sentence, for `failed` only
    Progress progress;
    std::optional<Date> startedAt;
    std::int64_t concurrency = 0;
    std::vector<std::string> currentItems;
    std::vector<std::string> recentErrors;
    friend bool operator==(const FolderCopyStatus&, const FolderCopyStatus&) = default;
};

} // namespace pelorin
