#include "x_screen.h"

// Before Xlib, whose macros (Bool, None) clash with Boost.JSON.
#include "dev_cloud.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace qm::e2e {
namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

std::optional<ScreenRect> findWindow(Display* display, int width, int height) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<ScreenRect> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.width == width && attrs.height == height) {
      found = ScreenRect{attrs.x, attrs.y, attrs.width, attrs.height};
    }
  }
  if (children) XFree(children);
  return found;
}

int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1U) == 0) ++shift;
  return static_cast<int>((pixel & mask) >> shift);
}

// Presses and releases one key, with Shift or Control held when asked.
void strike(Display* display, KeySym sym, bool shift, bool control) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) return;
  const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode controlCode = XKeysymToKeycode(display, XK_Control_L);
  if (shift) XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
  if (control) XTestFakeKeyEvent(display, controlCode, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, controlCode, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
  XSync(display, False);
}

// Whether the character needs Shift on the keyboard the keysym sits on.
bool needsShift(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  return code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) != sym;
}

}  // namespace

void typeText(const std::string& display, const std::string& text) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return;
  for (const char c : text) {
    const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));  // Latin-1 keysyms are the code points
    strike(d.get(), sym, needsShift(d.get(), sym), false);
  }
}

void pressKey(const std::string& display, const std::string& key) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return;
  const bool control = key.starts_with("ctrl+");
  const std::string name = control ? key.substr(5) : key;
  strike(d.get(), XStringToKeysym(name.c_str()), false, control);
}

std::optional<ScreenRect> waitForWindow(const std::string& display, int width, int height,
                                        std::chrono::milliseconds within) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    if (auto found = findWindow(d.get(), width, height)) return found;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool noWindowOfSize(const std::string& display, int width, int height) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  return d && !findWindow(d.get(), width, height);
}

bool showsColour(const std::string& display, const ScreenRect& area, std::uint32_t rgb, int tolerance) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return false;
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const int want[3] = {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                       static_cast<int>(rgb & 0xFF)};
  bool seen = false;
  for (int y = 0; y < area.height && !seen; ++y) {
    for (int x = 0; x < area.width && !seen; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const int got[3] = {channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                          channel(pixel, image->blue_mask)};
      seen = std::abs(got[0] - want[0]) <= tolerance && std::abs(got[1] - want[1]) <= tolerance &&
             std::abs(got[2] - want[2]) <= tolerance;
    }
  }
  XDestroyImage(image);
  return seen;
}

bool screenshot(const std::string& display, const std::string& path) {
  return runProgram({"import", "-display", display, "-window", "root", path}).status == 0;
}

std::string screenshotPath(const std::string& name) {
  const char* dir = std::getenv("QM_SCREENSHOT_DIR");
  std::filesystem::path folder = dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

}  // namespace qm::e2e
