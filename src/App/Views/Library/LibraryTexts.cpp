/*
 * Turns counts, dates, records and enum values into the text shown on the library screens. Dates
 * go through ICU with the region that Fmt reports, read anew on each call, so a change of locale
 * or time zone shows in the next text made. The labels are fixed English wording, some of it
 * passed through onScreen.
 */
#include "App/Views/Library/LibraryTexts.h"
#include "App/Model/ScreenWording.h"

#include "App/Views/Components/Fmt.h"

#include <QStringList>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace pelorin {

QString LibraryTexts::counted(std::int64_t count, const char* singular, const char* plural) {
    return Fmt::count(count) + QLatin1Char(' ') + QString::fromUtf8(count == 1 ? singular : plural);
}

QString LibraryTexts::dateTime(Date date, DateStyle style) {
    const Fmt::Region region = Fmt::userRegion();
    const icu::Locale locale(region.locale.c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        style == DateStyle::long_ ? icu::DateFormat::kLong : icu::DateFormat::kMedium, icu::DateFormat::kShort,
        locale));
    // ICU gives null when it cannot make a format for the locale; the caller then gets an empty
    // string.
    if (!format) return {};
    // The format takes ownership of the zone, so it is not freed here. ICU answers an unknown zone
    // name with one that behaves as GMT, not with null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(region.timeZone)));
    icu::UnicodeString text;
    // ICU counts milliseconds since 1970, so 1.5 seconds is passed as 1500.
    format->format(date.secondsSince1970 * 1000.0, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

QString LibraryTexts::viewerTitle(const AssetRecord& item) {
    if (item.title) return QString::fromStdString(*item.title);
    if (item.creationDate) return dateTime(*item.creationDate, DateStyle::abbreviated);
    return QStringLiteral("Photo");
}

// Only offline locations are named, in the order given: offline "A" and "B" with online "C" read
// "A or B". A list with no offline location, an empty one included, gives kNoCopyYet.
QString LibraryTexts::unavailableSentence(const std::vector<AssetStorageLocation>& locations) {
    QStringList names;
    for (const AssetStorageLocation& location : locations)
        if (!location.isOnline) names << QString::fromStdString(location.name);
    if (names.isEmpty()) return QString::fromLatin1(kNoCopyYet);
    return QStringLiteral("Full-size original is on ") + names.join(QStringLiteral(" or ")) +
           QStringLiteral(", which is disconnected. Reconnect it to view or export the original.");
}

QString LibraryTexts::roleLabel(ResourceRole role) {
    // Without a default case, a compiler that warns about switches can point out a role added
    // later. The return after the switch serves a value outside the enumerators.
    switch (role) {
    case ResourceRole::original: return QStringLiteral("Original");
    case ResourceRole::edited: return QStringLiteral("Edited version");
    case ResourceRole::pairedVideo: return onScreen("Live Photo video");
    case ResourceRole::editedPairedVideo: return onScreen("Edited Live Photo video");
    case ResourceRole::alternate: return QStringLiteral("Alternate (RAW + JPEG)");
    case ResourceRole::adjustmentData: return QStringLiteral("Edit recipe");
    case ResourceRole::audio: return QStringLiteral("Audio");
    case ResourceRole::adjustmentBasePhoto: return QStringLiteral("Edit base photo");
    case ResourceRole::adjustmentBaseVideo: return QStringLiteral("Edit base video");
    case ResourceRole::adjustmentBasePairedVideo: return onScreen("Edit base Live Photo video");
    case ResourceRole::photoProxy: return QStringLiteral("Photo proxy");
    case ResourceRole::other: return onScreen("Additional Photos resource");
    }
    return onScreen("Additional Photos resource");
}

QString LibraryTexts::kindText(MediaKind kind) {
    switch (kind) {
    case MediaKind::photo: return QStringLiteral("Photo");
    case MediaKind::video: return QStringLiteral("Video");
    case MediaKind::livePhoto: return QStringLiteral("Live Photo");
    case MediaKind::unknown: return QStringLiteral("Unknown");
    }
    return QStringLiteral("Unknown");
}

QString LibraryTexts::coordinates(const GeoLocation& location) {
    // Four decimals are about 11 metres of latitude: 48.85837 is written 48.8584. asprintf writes
    // a decimal point in every locale, which keeps the comma free as the separator.
    return QString::asprintf("%.4f, %.4f", location.latitude, location.longitude);
}

} // namespace pelorin
