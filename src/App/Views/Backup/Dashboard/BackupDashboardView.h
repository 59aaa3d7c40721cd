#pragma once
// The Backup page of the folder-copy mode: the copy's ring and counts, its
// phase, time left, parallel downloads, failures and Start, Pause and Retry
// Failed; the newest error messages; five statistics of the library; the
// on-device analysis with "Analyze now"; and, once everything is copied, the
// note on what the backup keeps. Every value comes from the model when it
// signals a change; every button is one model action that returns at once.
// While shown, the page asks the model to refresh its statistics at once and
// every 5 seconds.
//
// Object names: "dashboardTitle", "dashboardDestination", "dashboardFallback",
// "dashboardRing", "dashboardBadge", "dashboardCounts", "dashboardBytes",
// "dashboardEta", "dashboardParallel", "dashboardAttention",
// "dashboardFailure", "dashboardMainButton", "dashboardRetryButton",
// "dashboardErrors", "dashboardErrorsToggle", "dashboardErrorList",
// "dashboardStat<n>" (1 to 5, each with "statValue" and "statTitle"),
// "dashboardAnalysisText", "dashboardAnalysisError", "dashboardAnalyzeButton",
// "dashboardAnalysisBar", "dashboardReassurance".
//
// Main thread only; the model and clock must outlive the page.

// Qt first: moc reads the standard headers only through Qt's own.
#include <QScrollArea>

#include "App/Views/Backup/Shared/LocaleFormats.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace pelorin {

class AppModel;
class GlassCard;
class PhaseBadgeView;
class ProgressRing;
class WallClock;

class BackupDashboardView final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int kRefreshMilliseconds = 5000;

    BackupDashboardView(AppModel& model, LocaleFormats formats, const WallClock& clock, QWidget* parent = nullptr);

    /// Redraws every text from the model now.
    void update();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeProgressCard();
    QWidget* makeErrorsCard();
    QWidget* makeStatsGrid();
    QWidget* makeAnalysisCard();
    QWidget* makeReassuranceCard();

    AppModel& model_;
    LocaleFormats formats_;
    const WallClock& clock_;
    QTimer* refresh_;
    QLabel* title_;
    QLabel* destination_;
    QLabel* fallback_;
    ProgressRing* ring_;
    PhaseBadgeView* badge_;
    QLabel* counts_;
    QLabel* bytes_;
    QLabel* eta_;
    QLabel* parallel_;
    QLabel* attention_;
    QLabel* failure_;
    QPushButton* mainButton_;
    QPushButton* retryButton_;
    GlassCard* errors_;
    QToolButton* errorsToggle_;
    QLabel* errorList_;
    QLabel* statValues_[5];
    QLabel* analysisText_;
    QLabel* analysisError_;
    QPushButton* analyzeButton_;
    QProgressBar* analysisBar_;
    GlassCard* reassurance_;
};

} // namespace pelorin
