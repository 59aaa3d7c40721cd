/*
 * Turns a number of seconds into localised text in two steps. The span is first split into one or
 * two whole units, always rounded down, and ICU then joins and spells them for the locale. One
 * status code runs through all ICU calls, and a failure ends in the fallback text.
 */
#include "App/Views/Backup/Run/DurationText.h"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace pelorin {

namespace {

constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kDay = 86400;

} // namespace

QString durationText(double seconds, std::string_view locale) {
    if (!std::isfinite(seconds)) return QStringLiteral("a while");
    // Zero, negative and short spans become one minute. The branches below test the raw value,
    // which equals s from one minute up.
    const double s = std::max(seconds, kMinute);
    UErrorCode status = U_ZERO_ERROR;
    std::vector<icu::Measure> measures;
    const auto add = [&](double value, icu::MeasureUnit* unit) {
        // icu::Measure takes ownership of the unit, so it has to be deleted here only when no
        // Measure is made.
        if (U_FAILURE(status)) {
            delete unit;
            return;
        }
        measures.emplace_back(icu::Formattable(value), unit, status);
    };
    // Which units the text may use follows the size of the span, not which
    // units happen to be non-zero, so 1 day 0 hours reads "1 day" and 2
    // hours read "2 hours".
    if (seconds >= kDay) {
        // For 93600 seconds this gives 1 day, and the remaining 7200 seconds give 2 hours.
        const double days = std::floor(s / kDay);
        const double hours = std::floor((s - days * kDay) / kHour);
        add(days, icu::MeasureUnit::createDay(status));
        if (hours > 0) add(hours, icu::MeasureUnit::createHour(status));
    } else if (seconds >= kHour) {
        // For 7500 seconds this gives 2 hours, and the remaining 300 seconds give 5 minutes.
        const double hours = std::floor(s / kHour);
        const double minutes = std::floor((s - hours * kHour) / kMinute);
        add(hours, icu::MeasureUnit::createHour(status));
        if (minutes > 0) add(minutes, icu::MeasureUnit::createMinute(status));
    } else {
        add(std::floor(s / kMinute), icu::MeasureUnit::createMinute(status));
    }
    if (U_FAILURE(status) || measures.empty()) return QStringLiteral("a while");

    icu::MeasureFormat format(icu::Locale(std::string(locale).c_str()), UMEASFMT_WIDTH_WIDE, status);
    icu::UnicodeString text;
    icu::FieldPosition position;
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status) || text.isEmpty()) return QStringLiteral("a while");
    // Both sides hold UTF-16 units. The length is passed because the buffer need not end in a
    // null, and QString copies the units before text goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace pelorin
