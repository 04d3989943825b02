// The worker binary on a desktop: a private X server, a panel's tray on the
// session bus, the local cloud and the private CUPS. What the user sees and
// clicks: the tray's menu, the settings window and its status.
#include <chrono>

#include "desktop_fixture.h"
#include "proc_stats.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

constexpr std::uint32_t kConnectedGreen = 0x2ea043;

using DesktopRoad = DesktopTest;

TEST_F(DesktopRoad, theTrayOpensTheWindowShowingTheConnectedWorker) {
  auto worker = startOnDesktop();
  ASSERT_TRUE(item_);
  EXPECT_TRUE(item_->title.starts_with("Quillmark Worker \u2014 ")) << item_->title;
  EXPECT_TRUE(noWindowOfSize(x_.name(), kWindowWidth, kWindowHeight)) << "the window starts hidden";

  auto window = openWindow();
  ASSERT_TRUE(window) << worker->stderrText();
  // The status dot turns green once the page has the connected state.
  const ScreenRect statusArea{window->x, window->y + 40, window->width, 160};
  EXPECT_TRUE(eventually([&] { return showsColour(x_.name(), statusArea, kConnectedGreen, 24); }, seconds(20)))
      << worker->stderrText();
  EXPECT_TRUE(screenshot(x_.name(), screenshotPath("e2e-connected-window.png")));
  // The icon's tooltip says so too.
  EXPECT_TRUE(eventually([&] { return tray_.property(*item_, "Title") == "Quillmark Worker \u2014 Connected"; },
                         seconds(20)))
      << tray_.property(*item_, "Title");
  // The desktop's part came from the copy the program carries, in memory.
  const ProcView proc(worker->pid());
  EXPECT_TRUE(proc.maps("memfd:quillmark-desktop"));
  EXPECT_TRUE(proc.maps("libwebkit2gtk"));
}

TEST_F(DesktopRoad, restartFromTheTrayStartsANewProcessThatResumes) {
  auto worker = startOnDesktop();
  ASSERT_TRUE(item_);
  const auto last = lastSeq();
  ASSERT_TRUE(tray_.click(*item_, "Restart"));
  EXPECT_EQ(worker->waitExit(seconds(20)), 0);
  ++registrations_;
  ASSERT_TRUE(tray_.waitForItem(registrations_, seconds(30))) << "the new process puts up its icon";
  waitMessage("printers", waitMessage("resume", last).at("seq").as_int64());
  quitThroughTheTray();
}

}  // namespace
}  // namespace qm::e2e
