#include "App/Views/Components/FolderPicker.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>

namespace pelorin {

std::optional<std::filesystem::path> DialogFolderPicker::chooseFolder(const QString& prompt,
                                                                      const QString& message) {
    QFileDialog dialog(parent_, message);
    dialog.setObjectName(QString::fromLatin1(kDialogName));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    // Not the program's working folder, which means nothing to the user.
    dialog.setDirectory(QDir::homePath());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(QFile::encodeName(chosen.first()).toStdString());
}

} // namespace pelorin
