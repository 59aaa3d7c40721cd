/*
 * Turns the copy's status, the library statistics and the analysis status into the words the
 * Backup page shows. Counts and sizes go through the caller's LocaleFormats, while percentages,
 * durations and dates are built by ICU and come back through fromIcu. An ICU failure ends in a
 * plain fallback such as "Never", a dash or "a while". ICU calls do nothing once their status
 * holds an error, so one check can cover several calls before it.
 */
#include "App/Views/Backup/Dashboard/DashboardTexts.h"
#include "App/Model/ScreenWording.h"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/numfmt.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace pelorin {

namespace {

using Phase = ExportEngine::Status::Phase;

// ICU and Qt both hold UTF-16, so the units are copied without conversion. The length is passed
// because ICU's buffer need not end in a null.
QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// icu::Locale takes a null-terminated name, which a string_view does not promise, hence the
// temporary string.
icu::Locale localeOf(std::string_view name) { return icu::Locale(std::string(name).c_str()); }

} // namespace

DashboardPhaseInfo dashboardPhaseInfo(Phase phase) {
    using Tone = PhaseBadge::Tone;
    const QString copying = QStringLiteral("Backing up your library");
    switch (phase) {
    case Phase::idle: return {{"Ready", "circle", Tone::secondary}, copying, "Start Backup"};
    case Phase::scanning: return {{"Reading your photo library", "magnifyingglass", Tone::blue}, copying, "Pause"};
    case Phase::downloading:
        return {{"Copying originals to the backup", "arrow.down.circle.fill", Tone::indigo}, copying, "Pause"};
    case Phase::paused: return {{"Paused", "pause.circle.fill", Tone::orange}, copying, "Start Backup"};
    case Phase::finished:
        return {
            {"Up to date", "checkmark.circle.fill", Tone::green}, "Everything is backed up", "Check for New Photos"};
    case Phase::failed: return {{"Stopped", "xmark.octagon.fill", Tone::red}, copying, "Start Backup"};
    }
    // Reached only by a value that has no case above; it reads as idle. Without a default label, a
    // compiler can warn when a new phase is left out of the switch.
    return {{"Ready", "circle", Tone::secondary}, copying, "Start Backup"};
}

// Keep in step with dashboardPhaseInfo: these are the phases whose main button reads "Pause".
bool isCopyRunning(Phase phase) { return phase == Phase::scanning || phase == Phase::downloading; }

QString dashboardCounts(const ExportProgress& progress, const LocaleFormats& formats) {
    return formats.count(progress.verified) + " of " + formats.count(progress.total);
}

QString dashboardPercent(const ExportProgress& progress, const LocaleFormats& formats) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(localeOf(formats.localeName()), status));
    // ICU's percent format multiplies by 100 itself, so below it gets the bare fraction: 0.22
    // becomes "22%" in English. Only this fallback scales by hand, and it ignores the locale.
    if (U_FAILURE(status) || !format) return QString::number(std::lround(progress.fractionComplete() * 100)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(progress.fractionComplete(), text);
    return fromIcu(text);
}

QString dashboardBytes(const ExportProgress& progress, const LocaleFormats& formats) {
    return formats.bytes(progress.bytesWritten) + onScreen(" downloaded");
}

QString hoursAndMinutes(double seconds, std::string_view locale) {
    // Infinity and NaN would spoil the arithmetic below, so they leave here, like negatives, as
    // empty text, which dashboardEta turns into "a while".
    if (!std::isfinite(seconds) || seconds < 0) return {};
    // Units are rounded down: 3725 seconds give 62 minutes, so 1 hour and 2 minutes. Staying in
    // double avoids overflowing an integer on a huge estimate.
    const double totalMinutes = std::floor(seconds / 60);
    const double hours = std::floor(totalMinutes / 60);
    const double minutes = totalMinutes - hours * 60;
    UErrorCode status = U_ZERO_ERROR;
    std::vector<icu::Measure> measures;
    if (hours > 0) measures.emplace_back(icu::Formattable(hours), icu::MeasureUnit::createHour(status), status);
    // Zero minutes are dropped beside hours, so 7200 seconds show hours alone. With no hours they
    // are kept, so 45 seconds still give a zero-minute text and the list is not empty.
    if (minutes > 0 || hours == 0)
        measures.emplace_back(icu::Formattable(minutes), icu::MeasureUnit::createMinute(status), status);
    if (U_FAILURE(status)) return {};
    icu::MeasureFormat format(localeOf(locale), UMEASFMT_WIDTH_NARROW, status);
    icu::UnicodeString text;
    icu::FieldPosition position;
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status)) return {};
    return fromIcu(text);
}

QString dashboardEta(const ExportEngine::Status& status, Date now, std::string_view locale) {
    switch (status.phase) {
    case Phase::idle: return "Not started";
    case Phase::scanning: return "Scanning…";
    case Phase::paused: return "Paused";
    case Phase::finished: return onScreen("Nothing left to download");
    case Phase::failed: return "Retry when you're ready";
    case Phase::downloading: break;
    }
    const std::optional<double> remaining = status.progress.estimatedRemaining(now);
    if (!remaining) return "Estimating time left…";
    QString text = hoursAndMinutes(*remaining, locale);
    if (text.isEmpty()) text = "a while";
    return "About " + text + " left";
}

QString dashboardParallel(std::int64_t concurrency) {
    // Only exactly 1 takes the singular; 0 reads as a plural.
    return QString::number(concurrency) + onScreen(concurrency == 1 ? " parallel download" : " parallel downloads");
}

QString dashboardAttention(std::int64_t failed, const LocaleFormats& formats) {
    return formats.count(failed) + " need attention";
}

QString dashboardDateRange(const std::optional<LibraryStats>& stats, const LocaleFormats& formats) {
    if (!stats || !stats->oldest || !stats->newest) return QString::fromUtf8("\u2014");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = localeOf(formats.localeName());
    // The skeleton gives the locale's own order of abbreviated month and year.
    std::unique_ptr<icu::DateFormat> fitted(
        icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString("yMMM"), locale, status));
    if (U_FAILURE(status) || !fitted) return QString::fromUtf8("\u2014");
    // The formatter takes ownership of the new zone. The zone can decide the month: just after
    // midnight UTC on 1 March is still February in New York.
    fitted->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(formats.timeZone())));
    icu::UnicodeString oldest, newest;
    // ICU dates are milliseconds since 1970, hence the factor of 1000.
    fitted->format(stats->oldest->secondsSince1970 * 1000.0, oldest);
    fitted->format(stats->newest->secondsSince1970 * 1000.0, newest);
    return fromIcu(oldest) + QString::fromUtf8(" \u2013 ") + fromIcu(newest);
}

QString dashboardLastBackup(const std::optional<LibraryStats>& stats, Date now, std::string_view locale) {
    if (!stats || !stats->lastBackup) return "Never";
    const double ago = now.timeIntervalSince(*stats->lastBackup);
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter format(localeOf(locale), status);
    if (U_FAILURE(status)) return "Never";
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The largest unit the span fills at least once.
    static constexpr Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                                     {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                                     {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
    // ICU counts the past as negative, so the sign is flipped: a backup 20 seconds old becomes
    // -20. A date after `now` comes out positive and reads as a future time. Spans under a minute
    // keep this value.
    double value = -std::round(ago);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // The first match wins, so the steps must stay in descending order. 10800 seconds miss the day
    // and match the hour, giving -3; 5400 seconds give -2, because halves round away from zero.
    for (const Step& step : steps)
        if (std::abs(ago) >= step.seconds) {
            value = -std::round(ago / step.seconds);
            unit = step.unit;
            break;
        }
    icu::UnicodeString text;
    // Unlike formatNumeric, this call may pick a word for a small offset: -1 day is "yesterday" in
    // English.
    format.format(value, unit, text, status);
    if (U_FAILURE(status)) return "Never";
    return fromIcu(text);
}

QString dashboardAnalysis(const AnalysisStatus& status, const LocaleFormats& formats) {
    if (status.running) return "Analyzing…";
    return formats.count(status.analyzed) + " of " + formats.count(status.total) + " analyzed";
}

bool showsResetReassurance(Phase phase) { return phase == Phase::finished; }

} // namespace pelorin
