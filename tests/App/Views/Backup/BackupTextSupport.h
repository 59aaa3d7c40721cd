#pragma once
// Values the Backup screens' tests build again and again: a pinned English
// locale, destinations, plans and capacities with chosen figures.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "CodingSupport.h"
#include "PelorinCatalog/Hub/BackupPreflight.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupCapacity.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelorin::test {

/// English (United States) in UTC: the tests' expected texts are written in it.
inline const LocaleFormats& english() {
    static const LocaleFormats formats("en_US", "UTC");
    return formats;
}

inline UUID uuidOf(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

inline DestinationStatus destinationStatus(const std::string& name, bool online, int id = 1) {
    DestinationStatus status;
    status.location.name = name;
    status.location.root.identity.destinationID = uuidOf(id);
    status.isOnline = online;
    return status;
}

/// A capacity with the given figures; the minimum is their sum, as the
/// estimate itself makes it.
inline BackupCapacity capacityOf(int64_t assets, int64_t resources, int64_t unknown, int64_t knownBytes,
                                 int64_t overhead, int64_t reserve, std::optional<int64_t> freeBytes) {
    nlohmann::json json{{"assetCount", assets},          {"resourceCount", resources},
                        {"unknownResourceCount", unknown}, {"knownRemainingBytes", knownBytes},
                        {"verifiedExistingBytes", 0},      {"overheadBytes", overhead},
                        {"reserveBytes", reserve},         {"minimumRequiredBytes", knownBytes + overhead + reserve}};
    if (freeBytes) json["freeBytes"] = *freeBytes;
    return decoded<BackupCapacity>(json.dump());
}

inline Date utc(const char* text) { return *Date::parseISO8601(text, false); }

/// A slot of whole UTC days.
inline BackupPlan::Slot monthSlot(const std::string& id, const char* from, const char* through, int64_t planned) {
    return BackupPlan::Slot(id, id, BackupSelection::days(utc(from), utc(through), Calendar::gregorianUTC(), false),
                            planned);
}

/// A ready plan of the whole library onto destination `uuidOf(1)`.
inline BackupPlan planWithSlots(std::vector<BackupPlan::Slot> slots, const std::string& name = "Everything") {
    return BackupPlan(name, uuidOf(99), uuidOf(1), BackupSelection::all(), std::move(slots), false, 0,
                      BackupOrder::newestFirst, Date(1'700'000'000), systemIdentifiers());
}

} // namespace pelorin::test
