#pragma once
// A thin progress bar filled in one of the cards' tones, following the
// palette between light and dark. Values are 64-bit: a total beyond a
// bar's int range is scaled down together with the value.
//
// Main thread; owned by its parent (Qt parenting).

#include "App/Views/Backup/Shared/StatusTone.h"

#include <QProgressBar>

#include <cstdint>

namespace pelorin {

class ToneProgressBar : public QProgressBar {
    Q_OBJECT

public:
    ToneProgressBar(const QString& objectName, StatusTone tone, QWidget* parent);

    StatusTone tone() const { return tone_; }
    void setTone(StatusTone tone);
    /// `value` of `total`; a total below 1 counts as 1.
    void setProgress(int64_t value, int64_t total);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolour();

    StatusTone tone_;
};

} // namespace pelorin
