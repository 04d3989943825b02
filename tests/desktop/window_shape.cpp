// Apart from the tests: Xlib's macros (None, Bool) clash with GoogleTest
// and Boost.JSON, so Xlib comes last here.
#include "window_harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace qm::trayui::test {

// Reads the shape back over a second connection, so the answer is what the server holds and not
// what GDK has queued. Rectangles are half-open: one at x 0 with width 340 holds 339 but not 340.
// A window without a shape reports its full extent as one rectangle.
bool shapeHolds(GtkWidget* window, int x, int y) {
  const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  gdk_display_sync(gtk_widget_get_display(window));  // our requests first
  Display* display = XOpenDisplay(xDisplay().name().c_str());
  if (!display) return false;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
  bool held = false;
  for (int i = 0; i < count; ++i) {
    held = held || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                    y < rects[i].y + rects[i].height);
  }
  if (rects) XFree(rects);
  XCloseDisplay(display);
  return held;
}

// -1 means the pixel could not be read, so it equals neither 0 nor 255 when a test polls.
int alphaAt(GtkWidget* window, int x, int y) {
  const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  gdk_display_sync(gtk_widget_get_display(window));
  Display* display = XOpenDisplay(xDisplay().name().c_str());
  if (!display) return -1;
  XWindowAttributes attrs{};
  int alpha = -1;
  if (XGetWindowAttributes(display, xid, &attrs)) {
    if (XImage* image = XGetImage(display, xid, x, y, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long pixel = XGetPixel(image, 0, 0);
      // At depth 32 the top byte is alpha: 0xff000000 gives 255, 0x00ffffff gives 0. Other depths
      // count as opaque.
      alpha = attrs.depth == 32 ? static_cast<int>((pixel >> 24) & 0xff) : 255;
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return alpha;
}

}  // namespace qm::trayui::test
