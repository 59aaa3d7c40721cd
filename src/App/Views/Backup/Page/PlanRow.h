#pragma once
// The card of one stored backup plan on the Backup page: its name, dates and
// destination, its state badge, how many months are done, the buttons that
// apply now (start or resume, pause, remove from the list), notes about its
// last error, a continuation onto another drive and an offline destination,
// and a collapsible grid with one cell per month.
//
// The card computes nothing about the backup: the page passes the plan and
// its context, and hears the buttons through the three signals.
//
// Main thread; owned by its parent (Qt parenting). `setValues` fills the same
// children each time and keeps the month cells by slot id, so the page's
// refresh keeps an open grid open (the page keys cards by plan id).

#include "App/Views/Backup/Page/PlanRowTexts.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/GlassCard.h"

#include <map>
#include <string>

class QPushButton;
class QToolButton;

namespace pelorin {

class StatusBadge;
class ToneLabel;
class ToneProgressBar;

class PlanRow : public GlassCard {
    Q_OBJECT

public:
    explicit PlanRow(LocaleFormats formats, QWidget* parent = nullptr);

    void setValues(const BackupPlan& plan, const PlanRowContext& context);

    /// Whether the month grid is open; false when the card is made.
    bool expanded() const;
    void setExpanded(bool open);

    StatusBadge* stateBadge() const { return badge_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* removeButton() const { return remove_; }
    QToolButton* monthsToggle() const { return monthsToggle_; }
    /// The cell of the slot `slotID`, or null.
    QWidget* monthCell(const std::string& slotID) const;

Q_SIGNALS:
    void startRequested();
    void pauseRequested();
    void removeRequested();

private:
    void placeCells(const BackupPlan& plan);

    LocaleFormats formats_;
    ToneLabel* name_;
    ToneLabel* scope_;
    StatusBadge* badge_;
    ToneProgressBar* progress_;
    ToneLabel* count_;
    QPushButton* start_;
    QPushButton* pause_;
    QPushButton* remove_;
    ToneLabel* error_;
    QWidget* continuedFrom_;
    QWidget* continued_;
    ToneLabel* offline_;
    ToneLabel* undated_;
    QToolButton* monthsToggle_;
    QWidget* months_;
    std::map<std::string, QWidget*> cells_;
};

} // namespace pelorin
