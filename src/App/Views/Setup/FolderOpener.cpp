#include "App/Views/Setup/FolderOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace pelorin {

bool DesktopFolderOpener::openFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    // Only says whether a handler was found, not whether a window appeared.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace pelorin
