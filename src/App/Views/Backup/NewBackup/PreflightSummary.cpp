/*
 * Builds the space check section once, with each figure row, note and switch it may need, and then
 * redraws it from one result at a time. A result is first turned into texts by
 * preflightSummaryTexts; setPreflight then hides the figure rows and shows those the texts name,
 * finding each by its label string, so both sides must spell the labels alike. The two switches
 * send the user's changes out as signals, while the setters that mirror the owner's flags stay
 * silent. Showing or hiding a switch leaves its checked state as it was.
 */
#include "App/Views/Backup/NewBackup/PreflightSummary.h"

#include "App/Views/Backup/NewBackup/PreflightSummaryTexts.h"
#include "App/Model/ScreenWording.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "PelorinCatalog/Hub/BackupPreflight.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pelorin {

namespace {

/// Every figure row the section can show, in screen order.
const QString kRowLabels[] = {
    QStringLiteral("Items to copy"),
    onScreen("Files (originals, edits, Live Photo video…)"),
    QStringLiteral("Already on this destination"),
    QStringLiteral("Undated items included"),
    onScreen("Skipped (Photos lists no files)"),
    QStringLiteral("Known size to copy"),
    QStringLiteral("Files of unknown size"),
    QStringLiteral("Estimate for those"),
    QStringLiteral("Catalog and metadata overhead"),
    QStringLiteral("Safety reserve"),
    QStringLiteral("Minimum needed"),
    QStringLiteral("Free on destination"),
};

// An absent text empties the label as well as hiding it, so a note from an earlier check cannot
// linger in a hidden label and be read there.
void showOptionalText(ToneLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
}

/// Clicking the text of a wrapped switch works its box.
class ClickForwarder final : public QObject {
public:
    // The button is only referred to, while the parent owns the forwarder. wrappedSwitch passes
    // the label as parent, so the filter goes away with the widget it watches.
    ClickForwarder(QAbstractButton* button, QObject* parent) : QObject(parent), button_(button) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // Only a mouse release is acted on, and other events go on to the label. While the box is
        // disabled the release passes through too, so clicking the text cannot toggle a switch
        // that the box itself would refuse.
        if (event->type() != QEvent::MouseButtonRelease || !button_->isEnabled()) return false;
        // click() goes through the button's own path, so the toggled signal fires just as if the
        // box had been hit. Returning true then ends the event's handling.
        button_->click();
        return true;
    }

private:
    QAbstractButton* button_;
};

/// A switch whose long text wraps to the sheet's width instead of being cut
/// off (a check box's own text never wraps): the box, and the text beside it
/// as a label that passes its clicks on. The box carries `name` and the text
/// as its accessible name.
QCheckBox* wrappedSwitch(const QString& text, const char* name, QWidget* parent, QVBoxLayout* column, QLabel*& label) {
    auto* box = new QCheckBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setAccessibleName(text);
    label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Text"));
    label->setWordWrap(true);
    // Box and label are siblings in a bare layout, with no widget around the pair. Whoever hides
    // the switch must therefore hide both, which is why the label is handed back through the
    // reference parameter.
    label->installEventFilter(new ClickForwarder(box, label));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(box, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    column->addLayout(row);
    return box;
}

} // namespace

PreflightSummary::PreflightSummary(LocaleFormats formats, QWidget* parent)
    : QWidget(parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("preflightSummary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new ToneLabel(QStringLiteral("spaceCheckHeader"), TextStyle::headline, StatusTone::primary, this);
    header->setText(QStringLiteral("Space check"));
    column->addWidget(header);

    auto* verdictRow = new QHBoxLayout;
    verdict_ = new ToneLabel(QStringLiteral("preflightVerdict"), TextStyle::headline, StatusTone::secondary, this);
    verdict_->setWordWrap(false);
    // The symbol takes its size from the verdict's font height, so the verdict label has to exist
    // before it.
    verdictSymbol_ =
        new SymbolView(QStringLiteral("preflightVerdictSymbol"), QFontMetrics(verdict_->font()).height(), this);
    months_ = new ToneLabel(QStringLiteral("preflightMonths"), TextStyle::body, StatusTone::secondary, this);
    months_->setWordWrap(false);
    verdictRow->addWidget(verdictSymbol_);
    verdictRow->addWidget(verdict_);
    verdictRow->addStretch(1);
    verdictRow->addWidget(months_);
    column->addLayout(verdictRow);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(0, 1);
    int line = 0;
    // The label text serves as the key in rows_ and as part of the object names, so the row
    // "Safety reserve" holds its figure in "preflightValue:Safety reserve". Grid lines follow the
    // array, whatever order the map sorts its keys in.
    for (const QString& text : kRowLabels) {
        auto* label = new QLabel(text, this);
        auto* value = new QLabel(this);
        label->setObjectName(QStringLiteral("preflightLabel:") + text);
        value->setObjectName(QStringLiteral("preflightValue:") + text);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The weight is set once, because a row keeps its label for life and only its value
        // changes.
        if (text == QStringLiteral("Minimum needed")) {
            label->setFont(styledFont(TextStyle::body, QFont::Bold));
            value->setFont(styledFont(TextStyle::body, QFont::Bold));
        }
        grid->addWidget(label, line, 0);
        grid->addWidget(value, line, 1);
        rows_.emplace(text, Row{label, value});
        ++line;
    }
    column->addLayout(grid);

    sharedNote_ = new ToneLabel(QStringLiteral("preflightSharedVolume"), TextStyle::caption, StatusTone::secondary, this);
    explanation_ =
        new ToneLabel(QStringLiteral("preflightUncertainty"), TextStyle::callout, StatusTone::secondary, this);
    nothingToCopy_ = new ToneLabel(QStringLiteral("preflightNothingToCopy"), TextStyle::body, StatusTone::secondary, this);
    insufficient_ = new ToneLabel(QStringLiteral("preflightInsufficient"), TextStyle::body, StatusTone::red, this);
    // The order of these additions is the order on screen: the explanation stands directly above
    // the switch that accepts it, and the warning directly above the switch for more drives.
    for (QWidget* widget : std::initializer_list<QWidget*>{sharedNote_, explanation_}) {
        column->addWidget(widget);
        widget->setVisible(false);
    }
    acceptUncertainty_ = wrappedSwitch(
        QStringLiteral("I understand the size isn't fully known. Start anyway; Pelorin stops cleanly if space runs "
                       "low."),
        "acceptUncertaintyToggle", this, column, acceptUncertaintyLabel_);
    column->addWidget(insufficient_);
    spanDrives_ = wrappedSwitch(
        QStringLiteral("Use more than one drive: fill this one, then pause as “Drive full” so I can connect the next"),
        "spanDrivesToggle", this, column, spanDrivesLabel_);
    column->addWidget(nothingToCopy_);
    // Until the first setPreflight there is no verdict to explain, so notes and switches start
    // hidden. wrappedSwitch leaves its widgets showing, hence the pairs in this list.
    for (QWidget* widget : std::initializer_list<QWidget*>{acceptUncertainty_, acceptUncertaintyLabel_, insufficient_,
                                                           spanDrives_, spanDrivesLabel_, nothingToCopy_})
        widget->setVisible(false);

    connect(acceptUncertainty_, &QCheckBox::toggled, this, &PreflightSummary::acceptUncertaintyChanged);
    connect(spanDrives_, &QCheckBox::toggled, this, &PreflightSummary::spanDrivesChanged);
}

// Can be called again for each new result. Everything shown is set from the new texts, so nothing
// depends on the result before; the switches' checked states belong to their setters.
void PreflightSummary::setPreflight(const BackupPreflight& preflight) {
    const PreflightSummaryTexts texts = preflightSummaryTexts(preflight, formats_);
    verdictSymbol_->setSymbol(texts.badge.symbol, texts.badge.tone);
    verdict_->display({texts.badge.text, texts.badge.tone});
    months_->setText(texts.monthCount);

    // Hiding all rows first means that a row which applied to the last result but not to this one
    // disappears. With no undated items, for example, "Undated items included" is not among the
    // texts and stays hidden.
    for (auto& [label, row] : rows_) {
        row.label->setVisible(false);
        row.value->setVisible(false);
    }
    for (const PreflightFigureRow& figure : texts.rows) {
        // at() throws std::out_of_range for a label that kRowLabels lacks, so a new figure row has
        // to be added in both places with the same text.
        const Row& row = rows_.at(figure.label);
        row.value->setText(figure.value);
        row.label->setVisible(true);
        row.value->setVisible(true);
    }

    showOptionalText(sharedNote_, texts.sharedVolumeNote);
    showOptionalText(explanation_, texts.uncertaintyExplanation);
    acceptUncertainty_->setVisible(texts.uncertaintyExplanation.has_value());
    acceptUncertaintyLabel_->setVisible(texts.uncertaintyExplanation.has_value());
    showOptionalText(insufficient_, texts.insufficientWarning);
    spanDrives_->setVisible(texts.showsSpanSwitch);
    spanDrivesLabel_->setVisible(texts.showsSpanSwitch);
    showOptionalText(nothingToCopy_, texts.nothingToCopyNote);
}

void PreflightSummary::setAcceptUncertainty(bool on) {
    // Without the blocker, setting the box from the owner's flag would emit
    // acceptUncertaintyChanged and return to the owner as if the user had clicked.
    const QSignalBlocker quiet(acceptUncertainty_);
    acceptUncertainty_->setChecked(on);
}

void PreflightSummary::setSpanDrives(bool on) {
    const QSignalBlocker quiet(spanDrives_);
    spanDrives_->setChecked(on);
}

QLabel* PreflightSummary::rowValue(const QString& label) const {
    // A lookup that never inserts: operator[] would add an empty Row for an unknown label, and
    // setPreflight would later dereference its null pointers.
    const auto found = rows_.find(label);
    return found == rows_.end() ? nullptr : found->second.value;
}

QLabel* PreflightSummary::rowLabel(const QString& label) const {
    const auto found = rows_.find(label);
    return found == rows_.end() ? nullptr : found->second.label;
}

} // namespace pelorin
