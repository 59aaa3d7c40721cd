#pragma once
// The "Space check" section of the New Backup sheet: the verdict of one space
// check with its month count, the figures of the estimate, and the switches
// through which the user accepts an uncertain estimate or chooses to fill
// this drive and continue on another. The two switches mirror two flags the
// sheet owns: the sheet sets them with `setAcceptUncertainty` and
// `setSpanDrives` (which do not signal) and hears the user's changes through
// the two signals. It starts no work and writes nothing else.
//
// Main thread; owned by its parent (Qt parenting). Every row exists from the
// start and `setPreflight` only fills and shows or hides them, so a new check
// keeps the widgets (and the switches' focus) in place.

#include "App/Views/Backup/Shared/LocaleFormats.h"

#include <QWidget>

#include <map>

class QCheckBox;
class QGridLayout;
class QLabel;

namespace pelorin {

struct BackupPreflight;
class SymbolView;
class ToneLabel;

class PreflightSummary : public QWidget {
    Q_OBJECT

public:
    explicit PreflightSummary(LocaleFormats formats, QWidget* parent = nullptr);

    void setPreflight(const BackupPreflight& preflight);
    void setAcceptUncertainty(bool on);
    void setSpanDrives(bool on);

    /// The value label of the row `label`; null for a label the section
    /// never shows. Hidden while the row does not apply.
    QLabel* rowValue(const QString& label) const;
    /// The label side of the row `label`.
    QLabel* rowLabel(const QString& label) const;

Q_SIGNALS:
    void acceptUncertaintyChanged(bool on);
    void spanDrivesChanged(bool on);

private:
    struct Row {
        QLabel* label;
        QLabel* value;
    };

    LocaleFormats formats_;
    SymbolView* verdictSymbol_;
    ToneLabel* verdict_;
    ToneLabel* months_;
    std::map<QString, Row> rows_;
    ToneLabel* sharedNote_;
    ToneLabel* explanation_;
    QCheckBox* acceptUncertainty_;
    QLabel* acceptUncertaintyLabel_;
    ToneLabel* insufficient_;
    QCheckBox* spanDrives_;
    QLabel* spanDrivesLabel_;
    ToneLabel* nothingToCopy_;
};

} // namespace pelorin
