#include "App/Views/Shell/AIStudioScreen.h"

#include "App/Model/AppModel.h"
#include "App/Views/AIStudio/AIStudioView.h"
#include "App/Views/Library/LibraryServices.h"

namespace pelorin {

QWidget* makeAIStudioScreen(AppModel& model, QWidget* parent, LibraryServices* services) {
    if (services) return new AIStudioView(*services, parent);
    auto* own = new LibraryServices(model);
    auto* screen = new AIStudioView(*own, parent);
    // A child outlives the screen's own destructor, which may still ask the
    // services to unload the explanation model.
    own->setParent(screen);
    return screen;
}

} // namespace pelorin
