#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::e2e {
namespace {

// The first shown child of the root window: with no window manager, a
// top-level window of the application.
bool findShownWindow(Display* display, int& x, int& y, int& width, int& height) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.c_class == InputOutput && attrs.width > 50 && attrs.height > 50) {
      x = attrs.x, y = attrs.y, width = attrs.width, height = attrs.height;
      found = true;
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

XDisplay::XDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Xvfb picks a free display number and writes it to fd 3 once it accepts
  // connections.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "Xvfb", displayFd = "-displayfd", three = "3", screen = "-screen", zero = "0",
              size = "800x600x24", nolisten = "-nolisten", tcp = "tcp";
  char* argv[] = {program.data(), displayFd.data(), three.data(), screen.data(), zero.data(),
                  size.data(),    nolisten.data(),  tcp.data(),   nullptr};
  int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb gave no display");
  name_ = ":" + number;
}

XDisplay::~XDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool XDisplay::clickYesOfDialog(std::chrono::milliseconds within) {
  Display* display = XOpenDisplay(name_.c_str());
  if (!display) return false;
  const auto deadline = std::chrono::steady_clock::now() + within;
  int x = 0, y = 0, width = 0, height = 0;
  bool shown = false;
  while (!(shown = findShownWindow(display, x, y, width, height)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (shown) {
    XTestFakeMotionEvent(display, -1, x + width * 3 / 4, y + height - 12, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
  }
  XCloseDisplay(display);
  return shown;
}

}  // namespace qm::e2e
