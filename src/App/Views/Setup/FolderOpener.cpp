#include "App/Views/Setup/FolderOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace pelorin {

void DesktopFolderOpener::openFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    // The result only says whether a handler was found; nothing to tell the user.
    (void)QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace pelorin
