#include "desktop_fixture.h"

// After the fixture's header, whose Boost.JSON clashes with Xlib's macros.
#include <X11/Xlib.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace qm::e2e {

using std::chrono::seconds;

void placeWorkerBinary(const std::string& path) {
  std::error_code linked;
  std::filesystem::create_hard_link(QM_WORKER_BINARY, path, linked);
  if (linked) std::filesystem::copy_file(QM_WORKER_BINARY, path);
}

void DesktopTest::SetUp() {
  CloudTest::SetUp();
  cloud.admin({"add-pairing-key", kShop, kPairingKey, "--name", "Front desk"});
}

std::string DesktopTest::installedWorker() const {
  namespace fs = std::filesystem;
  const fs::path dir = inHome(".local/share/Quillmark");
  fs::create_directories(dir);
  const fs::path exe = dir / "quillmark-worker";
  if (!fs::exists(exe)) placeWorkerBinary(exe.string());
  return exe.string();
}

std::map<std::string, std::string> DesktopTest::desktopEnv() const {
  return {{"DISPLAY", x_.name()}, {"DBUS_SESSION_BUS_ADDRESS", tray_.address()}};
}

std::unique_ptr<WorkerProcess> DesktopTest::startOnDesktop(const std::string& extraMembers,
                                                           std::map<std::string, std::string> extraEnv) {
  writeConfig(std::string(R"("shopDomain":"alpha.example","pairingKey":")") + kPairingKey + '"' +
              (extraMembers.empty() ? "" : "," + extraMembers));
  extraEnv.merge(desktopEnv());
  auto worker = std::make_unique<WorkerProcess>(home, std::vector<std::string>{}, extraEnv, installedWorker());
  item_ = tray_.waitForItem(++registrations_, seconds(30));
  EXPECT_TRUE(item_) << worker->stderrText();
  EXPECT_NE(textOf(waitMessage("printers"), "text"), "") << worker->stderrText();
  return worker;
}

std::optional<ScreenRect> DesktopTest::openWindow() {
  auto item = tray_.waitForItem(registrations_, seconds(1));
  if (!item || !tray_.click(*item, "Open Quillmark Worker")) return std::nullopt;
  auto window = waitForWindow(x_.name(), kWindowWidth, kWindowHeight, seconds(20));
  // The page paints a moment after the window maps.
  if (window) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return window;
}

void DesktopTest::clickPage(const ScreenRect& window, PagePoint at) {
  x_.movePointer(window.x + at.x, window.y + at.y);
  x_.pressButton();
  x_.releaseButton();
  // Gives the page the time a person takes between two clicks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

bool DesktopTest::showsAccentNear(const ScreenRect& window, PagePoint at) const {
  constexpr int kReach = 6;
  return showsColour(x_.name(), {window.x + at.x - kReach, window.y + at.y - kReach, 2 * kReach, 2 * kReach},
                     kPageAccent, 16);
}

std::optional<ScreenRect> DesktopTest::openSubPage(PagePoint menuItem,
                                                   const std::function<bool(const ScreenRect&)>& shown) {
  auto window = openWindow();
  if (!window) return std::nullopt;
  // The first clicks can come before the page takes them; a later try may
  // find the menu open or the sub-page up, and its clicks set that right.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!openMenu(*window)) continue;
    clickPage(*window, menuItem);
    if (eventually([&] { return shown(*window); }, seconds(15))) return window;
  }
  return std::nullopt;
}

std::optional<ScreenRect> DesktopTest::waitForTitledWindow(const std::string& title,
                                                           std::chrono::milliseconds within) const {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(x_.name().c_str()), XCloseDisplay);
  if (!display) return std::nullopt;
  auto find = [&]() -> std::optional<ScreenRect> {
    Window root = DefaultRootWindow(display.get()), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<ScreenRect> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs{};
      char* name = nullptr;
      if (XGetWindowAttributes(display.get(), children[i], &attrs) && attrs.map_state == IsViewable &&
          XFetchName(display.get(), children[i], &name) && name != nullptr) {
        if (std::string(name).starts_with(title)) {
          found = ScreenRect{attrs.x, attrs.y, attrs.width, attrs.height};
          // What a window manager does for a new window: without one the
          // keyboard stays with the window that last took it,
          XSetInputFocus(display.get(), children[i], RevertToPointerRoot, CurrentTime);
          // and it keeps a window larger than the screen within it.
          if (attrs.width > 780) XMoveResizeWindow(display.get(), children[i], 0, 0, 780, 560);
          XSync(display.get(), False);
        }
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  };
  std::optional<ScreenRect> found;
  eventually([&] { return (found = find()).has_value(); }, within);
  return found;
}

bool DesktopTest::openMenu(const ScreenRect& window) {
  const ScreenRect scrubRow{window.x + 20, window.y + kMenuLogoutAndScrub.y - 6, 160, 12};
  auto menuShown = [&] { return showsColour(x_.name(), scrubRow, kPageAccent, 40); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (menuShown()) return true;
    clickPage(window, kMenuButton);
    if (eventually(menuShown, seconds(5))) return true;
  }
  return false;
}

void DesktopTest::quitThroughTheTray() {
  auto item = tray_.waitForItem(registrations_, seconds(1));
  ASSERT_TRUE(item);
  // The process ends at once, before it could answer the click.
  tray_.click(*item, "Quit");
}

}  // namespace qm::e2e
