#pragma once

#include <gdk/gdk.h>

namespace qm::trayui {

// Whether a panel owns the X tray selection of the display's screen; false
// on a display that is no X display. Kept apart: Xlib's macros clash with
// the worker's names.
bool xTrayOwned(GdkDisplay* display);

}  // namespace qm::trayui
