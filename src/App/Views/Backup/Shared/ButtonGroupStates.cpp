#include "App/Views/Backup/Shared/ButtonGroupStates.h"

#include <QAbstractButton>
#include <QWidget>

namespace pelorin {

void applyButtonStates(QWidget& owner, std::initializer_list<ButtonState> states) {
    const ButtonState* focused = nullptr;
    const ButtonState* heir = nullptr;
    for (const ButtonState& s : states) {
        if (s.button->hasFocus()) focused = &s;
        if (!heir && s.visible && s.enabled) heir = &s;
    }
    // The buttons that stay come first, so the focus has a place in the group
    // before any button gives it up.
    for (const ButtonState& s : states)
        if (s.visible) {
            s.button->setVisible(true);
            if (&s != focused) s.button->setEnabled(s.enabled);
        }
    if (focused && !(focused->visible && focused->enabled)) {
        if (heir)
            heir->button->setFocus(Qt::OtherFocusReason);
        else
            owner.setFocus(Qt::OtherFocusReason);
    }
    for (const ButtonState& s : states) {
        s.button->setEnabled(s.enabled);
        if (!s.visible) s.button->setVisible(false);
    }
}

} // namespace pelorin
