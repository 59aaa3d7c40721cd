#pragma once
// Buttons that stand in for each other in one place (Pause and Resume,
// Start and Pause) change together without the keyboard focus jumping out
// of the card: Qt hands the focus of a button that is hidden or disabled to
// the next widget in the window's focus chain, which is another card's
// field. A focused button that goes hands its focus to the first button of
// its group left usable, else to the group's owner.
//
// Main thread only.

#include <initializer_list>

class QAbstractButton;
class QWidget;

namespace pelorin {

struct ButtonState {
    QAbstractButton* button = nullptr;
    bool visible = false;
    bool enabled = true;
};

/// Applies `states` to their buttons, keeping the focus in the group or on
/// `owner` when a focused button is hidden or disabled.
void applyButtonStates(QWidget& owner, std::initializer_list<ButtonState> states);

} // namespace pelorin
