#include "PelorinCore/Foundation/TimeZone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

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

/// ICU finds its default zone (for formatters and calendars made without
/// one) with tzset, once, the first time anything asks for it. Found here, as
/// the program starts and before any thread exists, it never does so beside
/// a holder of `lockHostState`.
[[maybe_unused]] const bool icuDefaultZoneFound = [] {
    delete icu::TimeZone::createDefault();
    return true;
}();

} // namespace

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    if (identifier.empty() || !makeZone(identifier)) return std::nullopt;
    return TimeZone(std::string(identifier));
}

bool TimeZone::isKnownIdentifier(std::string_view identifier) { return named(identifier).has_value(); }

TimeZone TimeZone::utc() { return TimeZone("UTC"); }

std::unique_lock<std::mutex> TimeZone::lockHostState() {
    static std::mutex state;
    return std::unique_lock(state);
}

TimeZone TimeZone::current() {
    // ICU finds the host's zone by calling tzset and reading the link
    // /etc/localtime into one static buffer; two threads doing that at once
    // could each read the other's half-written name. Asked again each time,
    // so a changed TZ or /etc/localtime is seen.
    std::unique_ptr<icu::TimeZone> zone;
    {
        const auto lock = lockHostState();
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
    // This thread's zone of the identifier it last asked for: made anew for
    // each question, the zone cost more than the answer.
    thread_local std::string identifier;
    thread_local std::unique_ptr<icu::TimeZone> zone;
    if (!zone || identifier != identifier_) {
        zone = makeZone(identifier_);
        identifier = identifier_;
    }
    if (!zone) return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone->getOffset(at.secondsSince1970 * 1000.0, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
}

} // namespace pelorin
