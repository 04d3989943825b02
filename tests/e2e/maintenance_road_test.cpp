// Keeping a worker on a desktop: pairing again from the tray, logging out
// and scrubbing from the page, and updating from the page to a release the
// local cloud offers signed with the development key.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "desktop_fixture.h"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class MaintenanceRoad : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // Codes started from now on are claimed at once, as a merchant would.
    cloud.admin({"auto-claim", kShop, "--name", "Paired again"});
  }

  [[nodiscard]] std::string dataFile(const std::string& name) const { return home.dataDir() + "/" + name; }

  // The process that replaced the one the test started has its icon up and
  // has reported to the cloud after seq.
  void expectSuccessorRunning(std::int64_t since) {
    ++registrations_;
    ASSERT_TRUE(tray_.waitForItem(registrations_, seconds(60))) << home.logText();
    EXPECT_NE(textOf(waitMessage("printers", since), "text"), "") << home.logText();
  }

  // Opens the page's menu and clicks one of its rows.
  void clickMenuRow(const ScreenRect& window, PagePoint row) {
    ASSERT_TRUE(openMenu(window));
    clickPage(window, row);
  }
};

TEST_F(MaintenanceRoad, pairAgainKeepsTheKeyAndSettingsAndPairsByDeviceCode) {
  auto worker = startOnDesktop(R"("hiddenPrinters":["Labels"],"autoUpdate":true)");
  ASSERT_TRUE(item_);
  const std::string key = readFile(dataFile("worker.key"));
  const auto last = lastSeq();

  ASSERT_TRUE(tray_.click(*item_, "Pair Again…"));
  EXPECT_EQ(worker->waitExit(seconds(20)), 0) << worker->stderrText();
  expectSuccessorRunning(last);

  EXPECT_EQ(readFile(dataFile("worker.key")), key);
  const auto saved = savedConfig();
  EXPECT_EQ(textOf(saved, "shopDomain"), kShop);
  EXPECT_TRUE(saved.at("autoUpdate").as_bool());
  EXPECT_EQ(saved.at("hiddenPrinters").as_array().size(), 1U);
  EXPECT_NE(home.logText().find("Pairing code: "), std::string::npos) << "paired again by device code";
  quitThroughTheTray();
}

TEST_F(MaintenanceRoad, logoutAndScrubTellsTheCloudWipesAndPairsAgainWithANewKey) {
  // The wipe takes config.json, and this test's cloud address with it: the
  // new process pairs with the cloud the build names, stood in for here.
  DevCloud buildsCloud("18480");
  buildsCloud.admin({"add-shop", kShop, "Alpha Shop"});
  buildsCloud.admin({"auto-claim", kShop, "--name", "After scrub"});

  auto worker = startOnDesktop();
  const std::string key = readFile(dataFile("worker.key"));
  auto window = openWindow();
  ASSERT_TRUE(window) << worker->stderrText();
  const auto last = lastSeq();

  clickMenuRow(*window, kMenuLogoutAndScrub);
  EXPECT_TRUE(screenshot(x_.name(), screenshotPath("e2e-scrub-confirm.png")));
  clickPage(*window, kMenuLogoutAndScrub);  // the confirming second click

  EXPECT_NE(textOf(waitMessage("scrub", last), "type"), "") << worker->stderrText();
  EXPECT_EQ(worker->waitExit(seconds(30)), 0) << worker->stderrText();
  ++registrations_;
  ASSERT_TRUE(tray_.waitForItem(registrations_, seconds(60))) << home.logText();
  auto report = buildsCloud.admin({"wait-message", "--shop", kShop, "--type", "printers", "--timeout", "90"});
  EXPECT_NE(textOf(report, "text"), "") << home.logText();
  EXPECT_FALSE(fs::exists(dataFile("scrub-cleanup"))) << "the new process swept the residue";
  ASSERT_TRUE(fs::exists(dataFile("worker.key")));
  EXPECT_NE(readFile(dataFile("worker.key")), key) << "a scrubbed worker starts over with a new key";
  EXPECT_EQ(textOf(savedConfig(), "shopDomain"), kShop);
  quitThroughTheTray();
}

TEST_F(MaintenanceRoad, uninstallFromThePageTellsTheCloudAndRemovesEverything) {
  auto worker = startOnDesktop();
  const std::string exe = installedWorker();
  auto window = openWindow();
  ASSERT_TRUE(window) << worker->stderrText();
  const auto last = lastSeq();

  clickMenuRow(*window, kMenuUninstall);
  clickPage(*window, kMenuUninstall);  // the confirming second click

  EXPECT_NE(textOf(waitMessage("scrub", last), "type"), "") << worker->stderrText();
  EXPECT_EQ(worker->waitExit(seconds(30)), 0) << worker->stderrText();
  // The clean-up runs two seconds after the process has gone.
  const std::string menuEntry = inHome(".local/share/applications/quillmark-worker.desktop");
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(fs::path(exe).parent_path()) && !fs::exists(home.dataDir()) && !fs::exists(menuEntry);
      },
      seconds(20)));
}

TEST_F(MaintenanceRoad, checkForUpdatesSwapsInTheReleaseAndTheNewCopyRuns) {
  // The release is this very binary offered as 0.8.10: what is checked is
  // the road from the offer to the new process, not what the new file says.
  {
    std::ofstream(cloud.releaseDir() + "/version") << "0.8.10";
    placeWorkerBinary(cloud.releaseDir() + "/quillmark-worker");
  }
  auto worker = startOnDesktop();
  const std::string exe = installedWorker();
  auto window = openWindow();
  ASSERT_TRUE(window) << worker->stderrText();
  const auto last = lastSeq();

  clickMenuRow(*window, kMenuCheckForUpdates);
  EXPECT_EQ(worker->waitExit(seconds(120)), 0) << worker->stderrText();
  expectSuccessorRunning(last);
  const std::string log = home.logText();
  EXPECT_NE(log.find("update check: v0.8.10 available (currently v0.8.9), downloading"), std::string::npos) << log;
  EXPECT_NE(log.find("updated to v0.8.10, restarting"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return !fs::exists(exe + ".old"); }, seconds(20))) << "the new copy removes the old one";
  EXPECT_FALSE(fs::exists(exe + ".update"));
  EXPECT_TRUE(fs::exists(exe));
  quitThroughTheTray();
}

}  // namespace
}  // namespace qm::e2e
