#pragma once
// The texts of the folder-copy Backup page, each a pure function of what the
// page shows (the copy's status, the library statistics, the analysis
// status), so that every wording is tested without a window. Counts and
// sizes come from the page's LocaleFormats; times from the clock handed in.
//
// On Linux the originals are local files: the phase that the Mac calls
// downloading from iCloud copies them here, and the texts say so.
//
// Pure; any thread.

#include "App/Services/AnalysisStatus.h"
#include "App/Views/Backup/Run/RunCardContent.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCatalog/FolderCopy/ExportEngine.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/LibraryStats.h"

#include <QString>

#include <optional>
#include <string_view>

namespace pelorin {

struct DashboardPhaseInfo {
    PhaseBadge badge;
    QString headerTitle;
    /// The main button: "Pause" while the copy runs.
    QString mainButton;
};

DashboardPhaseInfo dashboardPhaseInfo(ExportEngine::Status::Phase phase);
bool isCopyRunning(ExportEngine::Status::Phase phase);

/// "1,234 of 5,678".
QString dashboardCounts(const ExportProgress& progress, const LocaleFormats& formats);
/// The ring's centre: the verified share as a whole percentage ("22%").
QString dashboardPercent(const ExportProgress& progress, const LocaleFormats& formats);
/// "<bytes> downloaded".
QString dashboardBytes(const ExportProgress& progress, const LocaleFormats& formats);
/// The remaining-time line of each phase; while copying, "About 1h 2m
/// left" from the items verified since the copy began.
QString dashboardEta(const ExportEngine::Status& status, Date now, std::string_view locale);
/// `seconds` in hours and minutes, abbreviated, at most two units ("1h
/// 2m"); empty when the locale gives no text.
QString hoursAndMinutes(double seconds, std::string_view locale);
/// "1 parallel download", "3 parallel downloads".
QString dashboardParallel(std::int64_t concurrency);
/// "<n> need attention".
QString dashboardAttention(std::int64_t failed, const LocaleFormats& formats);
/// "Mar 2019 – Jun 2024", or "—" without both dates.
QString dashboardDateRange(const std::optional<LibraryStats>& stats, const LocaleFormats& formats);
/// The last backup relative to `now` ("yesterday", "3 hours ago"), or "Never".
QString dashboardLastBackup(const std::optional<LibraryStats>& stats, Date now, std::string_view locale);
/// "Analyzing…" while running, else "<n> of <total> analyzed".
QString dashboardAnalysis(const AnalysisStatus& status, const LocaleFormats& formats);
/// The reassurance that the cloud copy may be reset is true only once
/// everything is copied: it is shown only then.
bool showsResetReassurance(ExportEngine::Status::Phase phase);

} // namespace pelorin
