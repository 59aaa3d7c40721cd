#include "PelorinCore/Foundation/TimeZone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace pelorin {

namespace {

std::unique_ptr<icu::TimeZone> makeZone(std::string_view identifier) {
    const auto name = icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(name));
    if (!zone) return nullptr;
    // ICU answers an unknown name with its "unknown" zone. Compare identifiers:
    // "Etc/Unknown" itself comes back as a zone of another type.
    icu::UnicodeString found, unknown;
    zone->getID(found);
    icu::TimeZone::getUnknown().getID(unknown);
    if (found == unknown) return nullptr;
    return zone;
}

} // namespace

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    if (identifier.empty() || !makeZone(identifier)) return std::nullopt;
    return TimeZone(std::string(identifier));
}

bool TimeZone::isKnownIdentifier(std::string_view identifier) { return named(identifier).has_value(); }

TimeZone TimeZone::utc() { return TimeZone("UTC"); }

TimeZone TimeZone::current() {
    // ICU asks the C library (tzset, tzname), whose time-zone state is one
    // per process: one caller at a time, so that threads laying out files
    // by day never read it while another resets it.
    static std::mutex hostZoneMutex;
    std::unique_ptr<icu::TimeZone> zone;
    {
        std::lock_guard lock(hostZoneMutex);
        zone.reset(icu::TimeZone::detectHostTimeZone());
    }
    icu::UnicodeString id;
    if (zone) zone->getID(id);
    std::string text;
    id.toUTF8String(text);
    if (text.empty() || !isKnownIdentifier(text)) return utc();
    return TimeZone(text);
}

int TimeZone::secondsFromGMT(Date at) const {
    auto zone = makeZone(identifier_);
    if (!zone) return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone->getOffset(at.secondsSince1970 * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

} // namespace pelorin
