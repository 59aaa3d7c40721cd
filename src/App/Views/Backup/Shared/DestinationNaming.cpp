/*
 * Swaps the drive part of a plan or backup name.
 */
#include "App/Views/Backup/Shared/DestinationNaming.h"

namespace pelorin {

QString withDestinationName(const QString& name, const QString& destination) {
    const QString arrow = QStringLiteral(" \u2192 ");
    const qsizetype at = name.lastIndexOf(arrow);
    // The last arrow counts: "A → B → Old · 2024" with "New" becomes "A → B → New · 2024".
    if (at < 0 || at + arrow.size() == name.size()) return name;
    const qsizetype from = at + arrow.size();
    const qsizetype end = name.indexOf(QStringLiteral(" \u00b7 "), from);
    return name.left(from) + destination + (end < 0 ? QString() : name.mid(end));
}

} // namespace pelorin
