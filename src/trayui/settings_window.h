#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "trayui/bridge.h"
#include "trayui/host.h"

// The settings window as the tray sees it. Window's thread only.
namespace qm::trayui::window {

// Creates the hidden window with the page, binds the page's host functions,
// loads the page and pushes the bridge's state. Calls ready exactly once,
// also when the web view cannot be created (then no window is recorded).
void createSettingsWindow(const Callbacks& callbacks, Bridge& bridge, const std::function<void()>& ready);

// Shows the window and brings it to the front with its focus; eventTime is
// the time of the user's action that asked for it, else GDK_CURRENT_TIME.
// Nothing when no window was created.
void showSettingsWindow(guint32 eventTime);

// The window as GTK knows it, for dialogs to be modal to; null when none was
// created or it was destroyed.
GtkWindow* settingsGtkWindow();

}  // namespace qm::trayui::window
