#pragma once
// What a user can read on screen, and the words of a Mac's places, apps and
// settings that the Linux program must not show there: the Mac itself, its
// Photos app and iCloud, downloads of originals that are local files here,
// and the models of a Mac's local AI that this program does not have.

#include <QAbstractButton>
#include <QComboBox>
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
/// titles, placeholders, the choices of a drop-down, tree rows, window
/// titles and tooltips.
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
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i));
        }
        if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
            for (QTreeWidgetItemIterator it(tree); *it; ++it) add((*it)->text(0));
        }
    }
    return texts;
}

/// The texts among `texts` that name a Mac place, app or setting. The names
/// of the program's own features stay as they are, and so do the few
/// sentences where a download is what really happens (a phone downloads from
/// the library) or is truthfully denied.
inline std::vector<std::string> macWordsIn(const std::vector<QString>& texts) {
    static const QRegularExpression macWords(QStringLiteral(
        // The Mac, its system, file manager, storage setting and maker.
        R"(\bMac\b|macOS|iCloud|Finder|Optimize|Apple)"
        // The Photos app: its library, database, settings and what it does.
        R"(|Photos-only|Photos['’]|Photos (library|database|access|app|metadata)\b|Photos ›)"
        R"(|\b(in|to|from|through|by|open in) Photos\b|^Photos (keeps|downloads|doesn't|asks|is clearing)\b)"
        R"(|Live Photo|personal library|Shared Library)"
        // Originals are files on this computer: nothing downloads them.
        R"(|\b[Dd]ownload(s|ed|ing)?\b)"
        // The models of a Mac's local AI.
        R"(|EmbeddingGemma|Liquid d1|Qwen|\b8B\b)"));
    static const QString keptNames[] = {QStringLiteral("Free Up iCloud Space"), QStringLiteral("Pelorin Photos"),
                                        QStringLiteral("browse and download the library"),
                                        QStringLiteral("Nothing is downloaded")};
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
