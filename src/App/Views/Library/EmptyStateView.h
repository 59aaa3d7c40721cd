#pragma once
// The view a library screen shows when it has nothing to list: a large
// symbol, a title and a sentence, centred, kept 80 points from the top, and
// below them, when the screen gives one, a button that takes the user where
// the sentence says.
//
// Main thread only.

#include <QWidget>

class QLabel;
class QPushButton;

namespace pelorin {

class EmptyStateView final : public QWidget {
    Q_OBJECT

public:
    EmptyStateView(const QString& symbol, const QString& title, const QString& description,
                   QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& description);
    QString title() const;
    QString description() const;
    /// The button under the sentence, shown with `title` (hidden when empty);
    /// the screen connects what it does.
    QPushButton* setAction(const QString& title);

private:
    QLabel* title_;
    QLabel* description_;
    QPushButton* action_;
};

} // namespace pelorin
