#include "trayui/x_tray_gtk.h"

#include <gdk/gdkx.h>

#include <string>

namespace qm::trayui {

bool xTrayOwned(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

guint32 xServerTime(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(window);
}

}  // namespace qm::trayui
