#pragma once
// The translucent rounded card in which screens group their content: the
// content sits `padding` in from every edge, the card takes the full width it
// is given (its content keeps to the leading edge), and it paints a
// translucent fill with a 16-point rounded outline, one point wide in the
// text colour at 8% opacity. Colours come from the palette, so the card
// follows light and dark appearance.
//
// Owns the widgets added to it (Qt parenting). Main thread only.

#include <QFrame>

class QVBoxLayout;

namespace pelorin {

class GlassCard : public QFrame {
    Q_OBJECT

public:
    static constexpr qreal kCornerRadius = 16;

    explicit GlassCard(int padding, QWidget* parent = nullptr);

    /// Appends `content` below what the card already holds; the card takes
    /// ownership.
    void addContent(QWidget* content);
    /// The card's column, for callers that add layouts or stretch.
    QVBoxLayout* contentLayout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
};

} // namespace pelorin
