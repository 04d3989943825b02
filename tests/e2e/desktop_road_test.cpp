// The worker binary on a desktop: a private X server, a panel's tray on the
// session bus, the local cloud and the private CUPS. What the user sees and
// clicks: the tray's menu, the settings window and its status.
#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud_fixture.h"
#include "desktop/tray_bus.h"
#include "x_display.h"
#include "x_screen.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

constexpr int kWindowWidth = 340, kWindowHeight = 520;
constexpr std::uint32_t kConnectedGreen = 0x2ea043;

class DesktopRoad : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud.admin({"add-pairing-key", kShop, "pk-desk", "--name", "Front desk"});
  }

  // The worker as a merchant runs it: its installed copy, which asks nothing
  // at start. A link where possible, the test binary being large.
  std::string installedWorker() const {
    namespace fs = std::filesystem;
    const fs::path dir = inHome(".local/share/Quillmark");
    fs::create_directories(dir);
    const fs::path exe = dir / "quillmark-worker";
    std::error_code linked;
    fs::create_hard_link(QM_WORKER_BINARY, exe, linked);
    if (linked) fs::copy_file(QM_WORKER_BINARY, exe);
    return exe.string();
  }

  std::map<std::string, std::string> desktopEnv() const {
    return {{"DISPLAY", x_.name()}, {"DBUS_SESSION_BUS_ADDRESS", tray_.address()}};
  }

  // A paired worker on the desktop, once its tray icon is up and the cloud
  // has its first report.
  std::unique_ptr<WorkerProcess> startOnDesktop() {
    writeConfig(R"("shopDomain":"alpha.example","pairingKey":"pk-desk")");
    auto worker = std::make_unique<WorkerProcess>(home, std::vector<std::string>{}, desktopEnv(), installedWorker());
    item_ = tray_.waitForItem(++registrations_, seconds(30));
    EXPECT_TRUE(item_) << worker->stderrText();
    EXPECT_NE(textOf(waitMessage("printers"), "text"), "") << worker->stderrText();
    return worker;
  }

  // Ends a worker that the test did not start itself (a restarted one).
  void quitThroughTheTray() {
    auto item = tray_.waitForItem(registrations_, seconds(1));
    ASSERT_TRUE(item);
    // The process ends at once, before it could answer the click.
    tray_.click(*item, "Quit");
  }

  XDisplay x_;
  test::TrayBus tray_{test::TrayBus::onSessionBus()};
  std::optional<test::TrayItem> item_;
  int registrations_ = 0;
};

TEST_F(DesktopRoad, theTrayOpensTheWindowShowingTheConnectedWorker) {
  auto worker = startOnDesktop();
  ASSERT_TRUE(item_);
  EXPECT_EQ(item_->title, "Quillmark Worker");
  EXPECT_TRUE(noWindowOfSize(x_.name(), kWindowWidth, kWindowHeight)) << "the window starts hidden";

  ASSERT_TRUE(tray_.click(*item_, "Open Quillmark Worker"));
  auto window = waitForWindow(x_.name(), kWindowWidth, kWindowHeight, seconds(20));
  ASSERT_TRUE(window) << worker->stderrText();
  // The status dot turns green once the page has the connected state.
  const ScreenRect statusArea{window->x, window->y + 40, window->width, 160};
  EXPECT_TRUE(eventually([&] { return showsColour(x_.name(), statusArea, kConnectedGreen, 24); }, seconds(20)))
      << worker->stderrText();
  EXPECT_TRUE(screenshot(x_.name(), screenshotPath("e2e-connected-window.png")));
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
