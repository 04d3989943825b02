#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

// The desktop around a test's windows on its private X server: a window
// manager (openbox) and a compositing manager (xcompmgr) when a test needs
// them, another application's window that holds the focus, and what the
// window manager says of a window. Xlib stays inside.
namespace qm::test {

// Polls done until it holds, up to within. The bound only stops a hung
// test; it measures nothing.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within);

// Whether another client holds the pointer (a window manager moving a
// window, say).
bool pointerGrabbedByAnother(const std::string& display);

class XDesktop {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  explicit XDesktop(const std::string& display);
  // Ends the programs it started and closes its window.
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Starts the window manager and waits until it manages the screen; throws
  // std::runtime_error when it does not.
  void startWindowManager();
  // Starts the compositing manager and waits until it owns the screen's
  // compositing selection; throws std::runtime_error when it does not.
  void startCompositor();

  // Maps a window of another application (once) and clicks in it, so that
  // the window manager gives it the focus and the top of the stack. False
  // when it did not.
  bool focusOtherWindow(std::chrono::milliseconds within);

  // The user presses and lets go of Shift in the focused window.
  void typeShift();

  // The managed top-level window titled title, or 0 while there is none.
  unsigned long client(const std::string& title);

  struct Standing {
    bool active = false;   // the window manager's active window
    bool focused = false;  // the X input focus is in it
    bool onTop = false;    // last in the window manager's stacking order
  };
  Standing standing(unsigned long window);

 private:
  void* display_ = nullptr;  // Display*
  unsigned long other_ = 0;
  pid_t windowManager_ = -1;
  pid_t compositor_ = -1;
  std::string name_;
};

}  // namespace qm::test
