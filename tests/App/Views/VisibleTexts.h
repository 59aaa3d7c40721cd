#pragma once
// What a user can read on screen, and the words of a Mac's places, apps and
// settings that the Linux program must not show there.

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QWidget>

#include <string>
#include <vector>

namespace pelorin::test {

/// Every text of a visible widget of the application: labels, buttons, group
/// titles, placeholders, tree rows, window titles and tooltips.
inline std::vector<QString> visibleTexts() {
    std::vector<QString> texts;
    const auto add = [&](const QString& text) {
        if (!text.trimmed().isEmpty()) texts.push_back(text);
    };
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->isVisible()) continue;
        if (widget->isWindow()) add(widget->windowTitle());
        add(widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
        if (auto* group = qobject_cast<QGroupBox*>(widget)) add(group->title());
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            add(line->text());
            add(line->placeholderText());
        }
        if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            for (QTreeWidgetItemIterator it(tree); *it; ++it) add((*it)->text(0));
        }
    }
    return texts;
}

/// The texts among `texts` that name a Mac place, app or setting. The names
/// of the program's own features stay as they are.
inline std::vector<std::string> macWordsIn(const std::vector<QString>& texts) {
    static const QRegularExpression macWords(QStringLiteral(R"(\bMac\b|macOS|iCloud|Finder|Optimize|Apple)"));
    static const QString keptNames[] = {QStringLiteral("Free Up iCloud Space")};
    std::vector<std::string> found;
    for (QString text : texts) {
        for (const QString& name : keptNames) text.remove(name);
        if (text.contains(macWords)) found.push_back(text.toStdString());
    }
    return found;
}

/// The Mac words of everything visible now.
inline std::vector<std::string> visibleMacWords() { return macWordsIn(visibleTexts()); }

} // namespace pelorin::test
