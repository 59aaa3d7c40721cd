/*
 * Shows an estimate as a symbol beside a wrapping caption, leaving the choice of words, tone and
 * symbol to `photosAssessmentLine`. The row starts hidden, and each `setState` either fills both
 * children and shows it or hides it.
 */
#include "App/Views/Backup/Shared/PhotosAssessmentLine.h"

#include "App/Views/Backup/Shared/PhotosAssessmentTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"

#include <QFontMetrics>
#include <QHBoxLayout>

namespace pelorin {

PhotosAssessmentLine::PhotosAssessmentLine(LocaleFormats formats, QWidget* parent)
    : QWidget(parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("photosAssessmentLine"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    text_ = new ToneLabel(QStringLiteral("photosAssessmentText"), TextStyle::caption, StatusTone::secondary, this);
    // The caption is made first because its font height sets the symbol's size; the layout order
    // below still puts the symbol in front.
    symbol_ = new SymbolView(QStringLiteral("photosAssessmentSymbol"), QFontMetrics(text_->font()).height(), this);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    // Hidden explicitly, so showing the parent does not reveal an empty row.
    setVisible(false);
}

void PhotosAssessmentLine::setState(const std::optional<PhotosStorageAssessment>& assessment, bool checking,
                                    const std::filesystem::path& libraryFolder) {
    const std::optional<SymbolLine> line = photosAssessmentLine(assessment, checking, formats_, libraryFolder);
    if (!line) {
        // A hidden widget takes no room in its parent's layout. The children keep their old
        // content, which is replaced before the row shows again.
        setVisible(false);
        return;
    }
    symbol_->setSymbol(line->symbol, line->tone);
    text_->display({line->text, line->tone});
    setVisible(true);
}

} // namespace pelorin
