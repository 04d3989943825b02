#pragma once

#include <functional>

#include "trayui/bridge.h"
#include "trayui/host.h"

// The settings window on Windows: the page in the carried web view library,
// in a borderless window on a thread of its own.
namespace qm::trayui::window {

// Starts the window's thread: creates the window hidden, records it in the
// bridge, binds and loads the page, pushes the bridge's state, calls ready
// once and runs the window's loop until the window is destroyed. Where the
// web view cannot be made (no WebView2 runtime, no Visual C++ runtime) the
// window shows a notice, the status and the pairing code instead. ready is
// called also when no window can be made at all. callbacks and bridge must
// live as long as the process.
void startSettingsWindow(const Callbacks& callbacks, Bridge& bridge, std::function<void()> ready);

// Shows the window and makes it the foreground window; nothing when none
// was made. Any thread.
void showSettingsWindow();

}  // namespace qm::trayui::window
