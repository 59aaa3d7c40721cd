#pragma once
// What the drive-full card shows for a plan stopped on a full drive, from the
// controller's destination statuses and the plan alone: the explanation, the
// other destinations to continue on, which one is chosen first, whether
// "Continue There" may run, and the hint. Pure; the formatting of counts and
// byte amounts is passed in, so the rules are tested without a widget.

#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/UUID.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace pelorin {

struct DriveFullContent {
    /// One entry of the "Continue on" picker after "Choose a drive…".
    struct Choice {
        UUID destinationID;
        QString text;
        bool isOnline = false;
        friend bool operator==(const Choice&, const Choice&) = default;
    };

    /// The integer and byte-count formats of the user's locale.
    struct Formats {
        std::function<QString(int64_t)> count;
        std::function<QString(int64_t)> bytes;
    };

    int64_t remainingMonths = 0;
    int64_t remainingItems = 0;
    QString explanation;
    QString hint;
    std::vector<Choice> choices;

    static DriveFullContent make(const BackupPlan& plan, const std::vector<DestinationStatus>& statuses,
                                 const Formats& formats);

    /// The first online choice, taken when the card has no target yet.
    std::optional<UUID> firstOnlineChoice() const;

    /// "Continue There" needs a target that still has an online status.
    static bool canContinue(const std::optional<UUID>& target, const std::vector<DestinationStatus>& statuses);
};

} // namespace pelorin
