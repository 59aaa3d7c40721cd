/*
 * Draws a thin bar whose fill colour comes from a stored tone, reapplied when the tone or the
 * palette changes. Progress is clamped and scaled to int before it reaches Qt.
 */
#include "App/Views/Backup/Shared/ToneProgressBar.h"

#include "App/Views/Backup/Shared/BackupStyle.h"

#include <QEvent>

#include <algorithm>
#include <limits>

namespace pelorin {

ToneProgressBar::ToneProgressBar(const QString& objectName, StatusTone tone, QWidget* parent)
    : QProgressBar(parent), tone_(tone) {
    setObjectName(objectName);
    setTextVisible(false);
    setMaximumHeight(6);
    recolour();
}

void ToneProgressBar::setTone(StatusTone tone) {
    if (tone == tone_) return;
    tone_ = tone;
    recolour();
}

void ToneProgressBar::setProgress(int64_t value, int64_t total) {
    // At least 1, because a range of 0 to 0 would turn the bar into a busy indicator.
    total = std::max<int64_t>(total, 1);
    value = std::clamp<int64_t>(value, 0, total);
    int64_t divisor = 1;
    while (total / divisor > std::numeric_limits<int>::max()) divisor *= 1024;
    // For 2,500,000,000 of 5,000,000,000 the divisor becomes 1024, giving 2,441,406 of 4,882,812,
    // still half.
    setRange(0, static_cast<int>(total / divisor));
    setValue(static_cast<int>(value / divisor));
}

void ToneProgressBar::changeEvent(QEvent* event) {
    QProgressBar::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) recolour();
}

void ToneProgressBar::recolour() {
    // Only the fill is this bar's own; the rest follows the surroundings.
    setOwnToneColor(*this, QPalette::Highlight, tone_);
}

} // namespace pelorin
