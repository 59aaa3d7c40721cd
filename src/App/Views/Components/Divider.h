#pragma once
// A one-point line that separates parts of a screen, drawn in the text
// colour at low opacity over whatever is behind it, so it reads as a quiet
// rule in the light and the dark look alike (a plain frame line draws in the
// full text colour: a hard black or white stroke). It follows palette
// changes, takes the width it is given and no more height than its line.
//
// Owned by its parent (Qt parenting). Main thread only.

#include <QWidget>

namespace pelorin {

class Divider : public QWidget {
    Q_OBJECT

public:
    /// The line's opacity over the text colour.
    static constexpr qreal kOpacity = 0.15;

    explicit Divider(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace pelorin
