#pragma once

#include <gdk/gdk.h>

// The parts of the GTK backend that speak to the X server itself. Kept
// apart: Xlib's macros clash with the worker's names.
namespace qm::trayui {

// Whether a panel owns the X tray selection of the display's screen; false
// on a display that is no X display.
bool xTrayOwned(GdkDisplay* display);

// The X server's current time, as the window's server sees it; 0
// (GDK_CURRENT_TIME) on a window that is not on an X display.
guint32 xServerTime(GdkWindow* window);

}  // namespace qm::trayui
