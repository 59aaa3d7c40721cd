/*
 * Shows the state of an adoption as a title, a bar, a sentence and a note on skipped items. The
 * constructor creates the widgets without content; setState passes the controller's state through
 * legacyAdoptionTexts and fills them. The choice of wording lies in that function, while this
 * class only maps absent parts to hidden widgets.
 */
#include "App/Views/Backup/Page/LegacyAdoptionCard.h"

#include "App/Views/Backup/Page/LegacyAdoptionTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Backup/Shared/ToneProgressBar.h"

#include <QFontMetrics>
#include <QHBoxLayout>


namespace pelorin {

LegacyAdoptionCard::LegacyAdoptionCard(LocaleFormats formats, QWidget* parent)
    : GlassCard(16, parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("legacyAdoptionCard"));
    contentLayout()->setSpacing(8);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    title_ = new ToneLabel(QStringLiteral("legacyAdoptionTitle"), TextStyle::headline, StatusTone::primary, header);
    // The symbol is sized from the title's font, so the title has to be created first, although
    // the symbol stands before it in the row.
    auto* symbol = new SymbolView(QStringLiteral("legacyAdoptionSymbol"), QFontMetrics(title_->font()).height(), header);
    symbol->setSymbol("arrow.triangle.merge", std::nullopt);
    headerRow->addWidget(symbol, 0, Qt::AlignTop);
    headerRow->addWidget(title_, 1);
    addContent(header);

    bar_ = new ToneProgressBar(QStringLiteral("legacyAdoptionBar"), StatusTone::indigo, this);
    addContent(bar_);
    body_ = new ToneLabel(QStringLiteral("legacyAdoptionBody"), TextStyle::callout, StatusTone::secondary, this);
    addContent(body_);
    skipped_ = new ToneLabel(QStringLiteral("legacyAdoptionSkipped"), TextStyle::callout, StatusTone::orange, this);
    addContent(skipped_);
}

// Call it once before the card is shown, since the constructor sets no text and hides nothing.
// Each call sets the visibility of the bar, body and note again, so nothing from an earlier state
// remains: when a run ends, its bar disappears.
void LegacyAdoptionCard::setState(const NativeStorageController::LegacyImportState& state) {
    const LegacyAdoptionTexts texts = legacyAdoptionTexts(state, formats_);
    title_->setText(texts.title);
    bar_->setVisible(texts.progress.has_value());
    if (texts.progress) bar_->setProgress(texts.progress->first, texts.progress->second);
    body_->setVisible(texts.body.has_value());
    // The body carries its own tone, red for a failure for example, so it replaces the tone given
    // in the constructor.
    if (texts.body) body_->display(*texts.body);
    skipped_->setVisible(texts.skippedNote.has_value());
    skipped_->setText(texts.skippedNote.value_or(QString()));
}

} // namespace pelorin
