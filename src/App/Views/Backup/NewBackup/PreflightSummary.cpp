#include "App/Views/Backup/NewBackup/PreflightSummary.h"

#include "App/Views/Backup/NewBackup/PreflightSummaryTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "PelorinCatalog/Hub/BackupPreflight.h"

#include <QCheckBox>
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
    QStringLiteral("Files (originals, edits, Live Photo video…)"),
    QStringLiteral("Already on this destination"),
    QStringLiteral("Undated items included"),
    QStringLiteral("Skipped (Photos lists no files)"),
    QStringLiteral("Known size to copy"),
    QStringLiteral("Files of unknown size"),
    QStringLiteral("Estimate for those"),
    QStringLiteral("Catalog and metadata overhead"),
    QStringLiteral("Safety reserve"),
    QStringLiteral("Minimum needed"),
    QStringLiteral("Free on destination"),
};

void showOptionalText(ToneLabel* label, const std::optional<QString>& text) {
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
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
    for (const QString& text : kRowLabels) {
        auto* label = new QLabel(text, this);
        auto* value = new QLabel(this);
        label->setObjectName(QStringLiteral("preflightLabel:") + text);
        value->setObjectName(QStringLiteral("preflightValue:") + text);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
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
    acceptUncertainty_ = new QCheckBox(
        QStringLiteral("I understand the size isn't fully known. Start anyway; Pelorin stops cleanly if space runs "
                       "low."),
        this);
    acceptUncertainty_->setObjectName(QStringLiteral("acceptUncertaintyToggle"));
    insufficient_ = new ToneLabel(QStringLiteral("preflightInsufficient"), TextStyle::body, StatusTone::red, this);
    spanDrives_ = new QCheckBox(
        QStringLiteral("Use more than one drive: fill this one, then pause as “Drive full” so I can connect the next"),
        this);
    spanDrives_->setObjectName(QStringLiteral("spanDrivesToggle"));
    nothingToCopy_ = new ToneLabel(QStringLiteral("preflightNothingToCopy"), TextStyle::body, StatusTone::secondary, this);
    for (QWidget* widget : std::initializer_list<QWidget*>{sharedNote_, explanation_, acceptUncertainty_, insufficient_,
                                                           spanDrives_, nothingToCopy_}) {
        column->addWidget(widget);
        widget->setVisible(false);
    }

    connect(acceptUncertainty_, &QCheckBox::toggled, this, &PreflightSummary::acceptUncertaintyChanged);
    connect(spanDrives_, &QCheckBox::toggled, this, &PreflightSummary::spanDrivesChanged);
}

void PreflightSummary::setPreflight(const BackupPreflight& preflight) {
    const PreflightSummaryTexts texts = preflightSummaryTexts(preflight, formats_);
    verdictSymbol_->setSymbol(texts.badge.symbol, texts.badge.tone);
    verdict_->display({texts.badge.text, texts.badge.tone});
    months_->setText(texts.monthCount);

    for (auto& [label, row] : rows_) {
        row.label->setVisible(false);
        row.value->setVisible(false);
    }
    for (const PreflightFigureRow& figure : texts.rows) {
        const Row& row = rows_.at(figure.label);
        row.value->setText(figure.value);
        row.label->setVisible(true);
        row.value->setVisible(true);
    }

    showOptionalText(sharedNote_, texts.sharedVolumeNote);
    showOptionalText(explanation_, texts.uncertaintyExplanation);
    acceptUncertainty_->setVisible(texts.uncertaintyExplanation.has_value());
    showOptionalText(insufficient_, texts.insufficientWarning);
    spanDrives_->setVisible(texts.showsSpanSwitch);
    showOptionalText(nothingToCopy_, texts.nothingToCopyNote);
}

void PreflightSummary::setAcceptUncertainty(bool on) {
    const QSignalBlocker quiet(acceptUncertainty_);
    acceptUncertainty_->setChecked(on);
}

void PreflightSummary::setSpanDrives(bool on) {
    const QSignalBlocker quiet(spanDrives_);
    spanDrives_->setChecked(on);
}

QLabel* PreflightSummary::rowValue(const QString& label) const {
    const auto found = rows_.find(label);
    return found == rows_.end() ? nullptr : found->second.value;
}

QLabel* PreflightSummary::rowLabel(const QString& label) const {
    const auto found = rows_.find(label);
    return found == rows_.end() ? nullptr : found->second.label;
}

} // namespace pelorin
