#pragma once
// The one place the local AI screen is made, so the main window's preview
// content, the root view's AI section and the off-screen preview all show
// the same screen.
//
// Main thread only.

class QWidget;

namespace pelorin {

class AppModel;

/// A new AI screen over `model`, named "AIStudioView", owned by `parent`
/// (or by the caller when there is none).
QWidget* makeAIStudioScreen(AppModel& model, QWidget* parent);

} // namespace pelorin
