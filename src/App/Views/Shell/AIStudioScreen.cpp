#include "App/Views/Shell/AIStudioScreen.h"

#include "App/Model/AppModel.h"
#include "App/Views/Components/PlaceholderScreen.h"

namespace pelorin {

QWidget* makeAIStudioScreen(AppModel&, QWidget* parent) {
    auto* screen = new PlaceholderScreen(AppModel::sectionSymbol(AppModel::Section::ai),
                                         AppModel::sectionTitle(AppModel::Section::ai), parent);
    screen->setObjectName(QStringLiteral("AIStudioView"));
    return screen;
}

} // namespace pelorin
