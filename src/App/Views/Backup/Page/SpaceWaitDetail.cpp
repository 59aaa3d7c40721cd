/*
 * Shows the texts that spaceWaitTexts makes for one wait for free space. The constructor builds
 * two lines and a hidden block of four advice lines; each setWait call refills them and shows the
 * block only while there is advice.
 */
#include "App/Views/Backup/Page/SpaceWaitDetail.h"

#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Views/Backup/Shared/ToneLabel.h"

#include <QVBoxLayout>

namespace pelorin {

SpaceWaitDetail::SpaceWaitDetail(LocaleFormats formats, QWidget* parent) : QWidget(parent), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("spaceWaitDetail"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    summary_ = new ToneLabel(QStringLiteral("spaceWaitSummary"), TextStyle::body, StatusTone::secondary, this);
    clearing_ = new ToneLabel(QStringLiteral("spaceWaitClearing"), TextStyle::caption, StatusTone::secondary, this);
    column->addWidget(summary_);
    column->addWidget(clearing_);

    stalled_ = new QWidget(this);
    stalled_->setObjectName(QStringLiteral("spaceWaitStalled"));
    auto* advice = new QVBoxLayout(stalled_);
    advice->setContentsMargins(0, 0, 0, 0);
    advice->setSpacing(3);
    // The number of lines matches the size of stalledLines_ and the loop in setWait; all three
    // have to change together. Only the first line is bold.
    for (int i = 0; i < 4; ++i) {
        stalledLines_[i] = new ToneLabel(QStringLiteral("spaceWaitAdvice%1").arg(i), TextStyle::caption,
                                         StatusTone::orange, stalled_, i == 0 ? QFont::Bold : QFont::Normal);
        advice->addWidget(stalledLines_[i]);
    }
    column->addWidget(stalled_);
    stalled_->setVisible(false);
}

void SpaceWaitDetail::setWait(const SpaceWait& wait) {
    const SpaceWaitTexts texts = spaceWaitTexts(wait, formats_);
    summary_->setText(texts.summary);
    clearing_->setText(texts.clearing);
    stalled_->setVisible(!texts.stalledAdvice.isEmpty());
    // value(i) gives an empty string past the end of the list, so an empty list clears old advice
    // without a separate branch.
    for (int i = 0; i < 4; ++i) stalledLines_[i]->setText(texts.stalledAdvice.value(i));
}

} // namespace pelorin
