#pragma once
// The one place the local AI screen is made, so the main window's preview
// content, the root view's AI section and the off-screen preview all show
// the same screen.
//
// Main thread only.

class QWidget;

namespace pelorin {

class AppModel;
class LibraryServices;

/// A new AI screen over `model`, named "AIStudioView", owned by `parent`
/// (or by the caller when there is none). It reads the library through
/// `services` when given (which must then outlive the screen), else through
/// services of its own that end with it.
QWidget* makeAIStudioScreen(AppModel& model, QWidget* parent, LibraryServices* services = nullptr);

} // namespace pelorin
