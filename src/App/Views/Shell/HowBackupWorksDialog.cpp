/*
 * Builds a modal dialog with a placeholder screen above a Close button, and keeps the two values
 * it is given for its accessors.
 */
#include "App/Views/Shell/HowBackupWorksDialog.h"

#include "App/Views/Components/PlaceholderScreen.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelorin {

HowBackupWorksDialog::HowBackupWorksDialog(qint64 floorGB, bool cleanupAvailable, QWidget* parent)
    : QDialog(parent), floorGB_(floorGB), cleanupAvailable_(cleanupAvailable) {
    setObjectName(QStringLiteral("howBackupWorksDialog"));
    setWindowTitle(QStringLiteral("How backup works"));
    setModal(true);
    resize(560, 420);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new PlaceholderScreen(QStringLiteral("info.circle"), QStringLiteral("How backup works"), this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("howBackupWorksClose"));
    // Qt gives the standard Close button the reject role, so a click arrives as `rejected` and not
    // `accepted`; the dialog then ends with the result `Rejected`.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

} // namespace pelorin
