#pragma once
// Cards in as many columns of at least a minimum width as fit, in order,
// rows left to right; and the card base that reports a click.
//
// Main thread only.

#include <QFrame>
#include <QWidget>

#include <vector>

class QGridLayout;

namespace pelorin {

class CardGrid final : public QWidget {
    Q_OBJECT

public:
    CardGrid(int minimumWidth, int columnSpacing, int rowSpacing, int padding, QWidget* parent = nullptr);
    /// Takes ownership.
    void addCard(QWidget* card);
    int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();
    int minimumWidth_;
    int padding_;
    int columns_ = 0;
    QGridLayout* grid_;
    std::vector<QWidget*> cards_;
};

/// A card the user chooses with a click.
class ChoosableCard : public QFrame {
    Q_OBJECT

public:
    explicit ChoosableCard(QWidget* parent = nullptr);

Q_SIGNALS:
    void chosen();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

} // namespace pelorin
