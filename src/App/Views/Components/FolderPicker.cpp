#include "App/Views/Components/FolderPicker.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include <vector>

namespace pelorin {

std::optional<std::filesystem::path> DialogFolderPicker::chooseFolder(const QString& prompt,
                                                                      const QString& message) {
    // The title bar holds a short title; the sentence goes inside the dialog.
    QFileDialog dialog(parent_, prompt);
    dialog.setObjectName(QString::fromLatin1(kDialogName));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    // Not the program's working folder, which means nothing to the user.
    dialog.setDirectory(QDir::homePath());
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        // Above the dialog's own rows, across all its columns: they move one row down.
        struct Placed {
            QLayoutItem* item;
            int row, column, rows, columns;
        };
        const int width = grid->columnCount();
        std::vector<Placed> placed;
        while (grid->count() > 0) {
            Placed one{};
            grid->getItemPosition(0, &one.row, &one.column, &one.rows, &one.columns);
            one.item = grid->takeAt(0);
            placed.push_back(one);
        }
        auto* line = new QLabel(message, &dialog);
        line->setObjectName(QStringLiteral("folderPickerMessage"));
        line->setWordWrap(true);
        grid->addWidget(line, 0, 0, 1, width);
        for (const Placed& one : placed) grid->addItem(one.item, one.row + 1, one.column, one.rows, one.columns);
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(QFile::encodeName(chosen.first()).toStdString());
}

} // namespace pelorin
