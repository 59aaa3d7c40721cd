#pragma once
// The view a library screen shows when it has nothing to list: a large
// symbol, a title and a sentence, centred, kept 80 points from the top.
//
// Main thread only.

#include <QWidget>

class QLabel;

namespace pelorin {

class EmptyStateView final : public QWidget {
    Q_OBJECT

public:
    EmptyStateView(const QString& symbol, const QString& title, const QString& description,
                   QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& description);
    QString title() const;
    QString description() const;

private:
    QLabel* title_;
    QLabel* description_;
};

} // namespace pelorin
