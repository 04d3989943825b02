#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud_fixture.h"
#include "desktop/tray_bus.h"
#include "x_display.h"
#include "x_screen.h"

namespace qm::e2e {

// The settings window's size, and places on its page as a user finds them
// (window coordinates): the menu button and the rows of its dropdown.
inline constexpr int kWindowWidth = 340, kWindowHeight = 520;
struct PagePoint {
  int x, y;
};
inline constexpr PagePoint kMenuButton{28, 20};
inline constexpr PagePoint kMenuPrinterSettings{80, 142};
inline constexpr PagePoint kMenuDownloadPaths{80, 171};
inline constexpr PagePoint kMenuCheckForUpdates{80, 200};
inline constexpr PagePoint kMenuLogoutAndScrub{80, 327};
inline constexpr PagePoint kMenuUninstall{80, 356};

// The printer settings list: the first row's visibility toggle, the round
// check mark in it (filled red while the printer is visible) and its gear;
// every further row (name, queue state, profile) sits kPrinterRowPitch lower.
inline constexpr PagePoint kPrinterState{250, 194};
inline constexpr PagePoint kPrinterCheck{272, 194};
inline constexpr PagePoint kPrinterGear{298, 194};
inline constexpr int kPrinterRowPitch = 76;
constexpr PagePoint inPrinterRow(PagePoint first, int row) { return {first.x, first.y + row * kPrinterRowPitch}; }

// The download folders view while no folder is set up: "+ Add Folder", and
// the add form it opens once a folder is picked (the name field, "Save").
inline constexpr PagePoint kAddFolderButton{170, 217};
inline constexpr PagePoint kAddFolderButtonEdge{22, 217};  // its dashed border turns red under the pointer
inline constexpr PagePoint kFolderNameField{170, 248};
inline constexpr PagePoint kFolderSave{238, 280};

// The page's red, of filled check marks, focused fields and "Save".
inline constexpr std::uint32_t kPageAccent = 0xe8342a;

// The worker binary on a desktop: a private X server, a panel's tray on the
// session bus (where the rig's keyring is), the local cloud and the private
// CUPS.
// A copy of the (large) worker binary at path: a link where the file system
// allows it.
void placeWorkerBinary(const std::string& path);

class DesktopTest : public CloudTest {
 protected:
  static constexpr const char* kPairingKey = "pk-desk";

  void SetUp() override;

  // The worker as a merchant runs it: its installed copy, which asks nothing
  // at start. A link where possible, the test binary being large.
  [[nodiscard]] std::string installedWorker() const;
  [[nodiscard]] std::map<std::string, std::string> desktopEnv() const;

  // A worker paired by key on the desktop, once its tray icon is up and the
  // cloud has its first report. extraMembers go into config.json.
  std::unique_ptr<WorkerProcess> startOnDesktop(const std::string& extraMembers = {},
                                                std::map<std::string, std::string> extraEnv = {});

  // Shows the settings window through the tray; its place on the screen.
  std::optional<ScreenRect> openWindow();
  // Opens the page's menu: clicks its button until the menu shows (its red
  // "Logout & Scrub" row), since a first click may come before the page
  // takes clicks. False when it never showed.
  bool openMenu(const ScreenRect& window);
  // A click on the page at window coordinates.
  void clickPage(const ScreenRect& window, PagePoint at);
  // Whether the page shows its red within a few pixels of a point.
  [[nodiscard]] bool showsAccentNear(const ScreenRect& window, PagePoint at) const;
  // Opens the window and, through the menu, one of its sub-pages; nullopt
  // unless the page then shows the sign.
  std::optional<ScreenRect> openSubPage(PagePoint menuItem, const std::function<bool(const ScreenRect&)>& shown);
  // A shown top-level window whose title starts with title (dialogs whose
  // size the test cannot know), once there is one; it gets the keyboard.
  std::optional<ScreenRect> waitForTitledWindow(const std::string& title, std::chrono::milliseconds within) const;

  // Ends a worker that the test did not start itself (a restarted one).
  void quitThroughTheTray();

  XDisplay x_;
  test::TrayBus tray_{test::TrayBus::onSessionBus()};
  std::optional<test::TrayItem> item_;
  int registrations_ = 0;
};

}  // namespace qm::e2e
