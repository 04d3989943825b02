/*
 * Controls the programs and the foreign window around a test on its X server, and reads the window
 * manager's view from properties of the root window. Each start method forks a program and then
 * polls for the sign that it has taken over the screen, so a test goes on only with a working
 * desktop. Input is faked through XTest, and the effect is again polled, because the window
 * manager acts in its own time. The object owns its display connection, the foreign window and
 * both child processes, and its destructor ends them.
 */
#include "desktop/x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

constexpr auto kStartWithin = std::chrono::seconds(20);
// The window spans 20 to 320 across and 20 to 220 down before any frame is added, so the click at
// (70, 120) lands well inside it.
constexpr int kOtherX = 20, kOtherY = 20;

Display* dpy(void* display) { return static_cast<Display*>(display); }

// The program on the display, its output dropped; it ends with the thread
// that started it, also when a test crashes.
pid_t spawn(const std::string& display, std::vector<std::string> argv) {
  // Taken before the fork, so that the child can tell whether its parent is still the one that
  // started it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(126);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // has been handed to another parent and would outlive the test.
    if (::getppid() != parent) ::_exit(1);
    ::setenv("DISPLAY", display.c_str(), 1);
    // execvp wants writable pointers ending in a null. They point into argv, which is a copy and
    // lives until the program is replaced.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// -1 stands for a program that was not started. The guard matters because kill(-1) would signal
// every process we may signal. Waiting reaps the child, so none is left as a zombie.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The root window's property as a list of windows (or one window).
std::vector<Window> windows(Display* display, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> result;
  // A property that is not set still returns Success, but with format 0, and so gives an empty
  // list.
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands over 32-bit items as an array of unsigned long, eight bytes each on 64-bit Linux,
    // so reading them as 32-bit integers would be wrong.
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    result.assign(ids, ids + count);
  }
  if (data) XFree(data);
  return result;
}

std::string title(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string result;
  // The length counts units of four bytes, so up to 4096 bytes of the title are read.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8) {
    result.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return result;
}

// Whether window is inside ancestor, or is it.
bool within(Display* display, Window window, Window ancestor) {
  const Window root = DefaultRootWindow(display);
  // Climbs parent by parent. The focus may also be none (0) or PointerRoot, which are not windows
  // to query, and reaching the root means that ancestor was not on the way.
  while (window != 0 && window != root && window != PointerRoot) {
    if (window == ancestor) return true;
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    window = parent;
  }
  return false;
}

}  // namespace

// done is tested before the deadline, so it runs at least once even with a bound of zero, and its
// last result counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool pointerGrabbedByAnother(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return false;
  // Tries to take the pointer itself: AlreadyGrabbed means that another client has it. The
  // connection is a fresh one because a client that holds the grab may grab again without that
  // answer. A grab that succeeds is given back at once.
  const int result = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync, GrabModeAsync, 0, 0,
                                  CurrentTime);
  if (result == GrabSuccess) XUngrabPointer(display, CurrentTime);
  XCloseDisplay(display);
  return result == AlreadyGrabbed;
}

XDesktop::XDesktop(const std::string& display) : display_(XOpenDisplay(display.c_str())), name_(display) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

// The window goes while the connection is still open; the programs are stopped last.
XDesktop::~XDesktop() {
  if (other_) XDestroyWindow(dpy(display_), other_);
  XCloseDisplay(dpy(display_));
  stop(compositor_);
  stop(windowManager_);
}

void XDesktop::startWindowManager() {
  // No configuration of the user's, and no session to register with.
  windowManager_ = spawn(name_, {"openbox", "--sm-disable"});
  // A window manager that follows EWMH sets this property on the root once it is running.
  if (!waitUntil([&] { return !windows(dpy(display_), "_NET_SUPPORTING_WM_CHECK").empty(); }, kStartWithin)) {
    throw std::runtime_error("openbox did not start");
  }
}

void XDesktop::startCompositor() {
  compositor_ = spawn(name_, {"xcompmgr"});
  // The selection is named after the screen: _NET_WM_CM_S0 for screen 0. A compositing manager
  // owns it while it runs.
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy(display_)));
  const Atom atom = XInternAtom(dpy(display_), selection.c_str(), False);
  if (!waitUntil([&] { return XGetSelectionOwner(dpy(display_), atom) != 0; }, kStartWithin)) {
    throw std::runtime_error("xcompmgr did not start");
  }
}

bool XDesktop::focusOtherWindow(std::chrono::milliseconds within) {
  Display* display = dpy(display_);
  const Window root = DefaultRootWindow(display);
  // Created on the first call only; later calls just click in it again.
  if (!other_) {
    other_ = XCreateSimpleWindow(display, root, kOtherX, kOtherY, 300, 200, 0, 0,
                                 WhitePixel(display, DefaultScreen(display)));
    // Where the test clicks it, left of the centred settings window.
    XSizeHints hints{};
    // Marks the position as chosen by the user, which window managers honour instead of placing
    // the window themselves. The click relies on it.
    hints.flags = USPosition;
    hints.x = kOtherX;
    hints.y = kOtherY;
    XSetWMNormalHints(display, other_, &hints);
    const std::string name = "Other application";
    XChangeProperty(display, other_, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
    XMapWindow(display, other_);
    XSync(display, False);
    // The click must wait until the window manager has taken the window on, or it would have
    // nothing to raise and focus.
    if (!waitUntil([&] { return client(name) == other_; }, within)) return false;
  }
  // The user clicks in it: the window manager raises and focuses it, and
  // from then on a window asking for the focus with an older time, or with
  // none, may not take it away.
  XTestFakeMotionEvent(display, -1, kOtherX + 50, kOtherY + 100, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  return waitUntil(
      [&] {
        // All three must hold in the same reading, since the window manager updates them one after
        // another.
        const auto s = standing(other_);
        return s.active && s.focused && s.onTop;
      },
      within);
}

void XDesktop::typeShift() {
  Display* display = dpy(display_);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, 0);
  XTestFakeKeyEvent(display, shift, False, 0);
  XSync(display, False);
}

unsigned long XDesktop::client(const std::string& name) {
  for (const Window window : windows(dpy(display_), "_NET_CLIENT_LIST")) {
    if (title(dpy(display_), window) == name) return window;
  }
  return 0;
}

XDesktop::Standing XDesktop::standing(unsigned long window) {
  Display* display = dpy(display_);
  Standing s;
  const auto active = windows(display, "_NET_ACTIVE_WINDOW");
  s.active = !active.empty() && active.front() == window;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Toolkits may put the focus on a child window, so a focus anywhere inside counts.
  s.focused = within(display, focus, window);
  const auto stacking = windows(display, "_NET_CLIENT_LIST_STACKING");
  // The stacking list runs from bottom to top, so the last entry is the topmost window.
  s.onTop = !stacking.empty() && stacking.back() == window;
  return s;
}

}  // namespace qm::test
