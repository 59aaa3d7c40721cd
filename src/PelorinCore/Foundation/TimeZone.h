#pragma once
// Time zones by identifier, over ICU's time-zone database (GCC 12's standard
// library has none). A plain value holding a validated identifier; thread-safe.

#include "PelorinCore/Foundation/Date.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

class TimeZone {
public:
    /// The zone named by `identifier` ("UTC", "Europe/Berlin", ...), or nothing
    /// when the database does not know it. Fixed-offset names ("GMT+1") are
    /// accepted as ICU accepts them.
    static std::optional<TimeZone> named(std::string_view identifier);
    static bool isKnownIdentifier(std::string_view identifier);
    static TimeZone utc();
    /// The process's current zone (from TZ or /etc/localtime).
    static TimeZone current();
    /// Holds the one lock around the C library's shared time-zone state
    /// (tzset, and mktime and localtime, which reset it): whatever calls into
    /// that state where another thread may too holds it. ICU's default zone,
    /// found the same way, is found once as the program starts.
    static std::unique_lock<std::mutex> lockHostState();

    const std::string& identifier() const { return identifier_; }
    /// Offset from UTC in seconds at the given instant, daylight saving included.
    int secondsFromGMT(Date at) const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    explicit TimeZone(std::string identifier) : identifier_(std::move(identifier)) {}
    std::string identifier_;
};

} // namespace pelorin
