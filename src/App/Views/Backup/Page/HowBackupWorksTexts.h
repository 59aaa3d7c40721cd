#pragma once
// The seven points of the "How backup works" explanation, personalised by
// this computer's free-space floor and by whether the iCloud cleanup tool
// is offered. A pure function; any thread.

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {

struct HowBackupWorksPoint {
    std::string symbol;
    QString title;
    QString detail;
    friend bool operator==(const HowBackupWorksPoint&, const HowBackupWorksPoint&) = default;
};

/// The points in reading order; every title differs. `floorGB` is written
/// as a plain decimal integer.
std::vector<HowBackupWorksPoint> howBackupWorksPoints(int64_t floorGB, bool cleanupAvailable);

} // namespace pelorin
