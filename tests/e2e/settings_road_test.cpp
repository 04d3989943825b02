// The settings window's printer and folder sub-pages driven as a merchant
// does: clicks on the page, the system folder chooser, the print settings
// dialog; checked in config.json, in what the cloud is told and in what the
// printer receives.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.h"
#include "desktop_fixture.h"
#include "portal_standin.h"
#include "printers/cups_rig.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

class SettingsRoad : public DesktopTest {
 protected:
  // The worker on the desktop, and where the rig's printer is in its list
  // (the page lists printers in the order the worker reports them).
  std::unique_ptr<WorkerProcess> start(std::map<std::string, std::string> extraEnv = {}) {
    auto worker = startOnDesktop({}, std::move(extraEnv));
    const auto first = waitMessage("printers");
    workerId_ = std::to_string(first.at("workerId").as_int64());
    const auto printers = reported(first).at("printers").as_array();
    const auto it =
        std::ranges::find_if(printers, [](const auto& p) { return textOf(p, "name") == testrig::printer(); });
    EXPECT_NE(it, printers.end()) << boost::json::serialize(printers);
    row_ = static_cast<int>(it - printers.begin());
    return worker;
  }

  // The printer sub-page, once the rig's printer shows there as visible.
  std::optional<ScreenRect> openPrinterSettings() {
    return openSubPage(kMenuPrinterSettings,
                       [&](const ScreenRect& w) { return showsAccentNear(w, inPrinterRow(kPrinterCheck, row_)); });
  }

  // The message as the worker sent it.
  static boost::json::object reported(const boost::json::value& message) {
    return boost::json::parse(textOf(message, "text")).as_object();
  }

  template <class Pred>
  bool configHas(Pred pred) {
    return eventually([&] { return pred(savedConfig().as_object()); }, seconds(10));
  }

  void shoot(const std::string& name) { EXPECT_TRUE(screenshot(x_.name(), screenshotPath(name))); }

  std::string workerId_;
  int row_ = 0;
};

bool holds(const boost::json::object& object, const char* key, const boost::json::value& member) {
  const auto* list = object.if_contains(key);
  return list && list->is_array() && std::ranges::find(list->as_array(), member) != list->as_array().end();
}

TEST_F(SettingsRoad, hidingAPrinterOnThePageSavesItAndFlagsItHiddenToTheCloud) {
  auto worker = start();
  auto window = openPrinterSettings();
  ASSERT_TRUE(window) << worker->stderrText();
  const auto since = lastSeq();
  clickPage(*window, inPrinterRow(kPrinterState, row_));
  EXPECT_TRUE(configHas([](const auto& c) { return holds(c, "hiddenPrinters", boost::json::string(testrig::printer())); }))
      << boost::json::serialize(savedConfig());
  EXPECT_TRUE(eventually([&] { return !showsAccentNear(*window, inPrinterRow(kPrinterCheck, row_)); }, seconds(5)))
      << "the check mark stays filled";
  shoot("e2e-printer-hidden.png");

  const auto printers = reported(waitMessage("printers", since)).at("printers");
  for (const auto& [name, hidden] : {std::pair{testrig::printer(), true}, {testrig::rawPrinter(), false}}) {
    const auto flagged = boost::json::value{{"name", name}, {"hidden", hidden}};
    EXPECT_TRUE(holds({{"p", printers}}, "p", flagged)) << boost::json::serialize(printers);
  }
  EXPECT_EQ(cloud.admin({"worker", workerId_}).at("printers").at("printers"), printers);
}

TEST_F(SettingsRoad, aFolderPickedAndNamedOnThePageIsSavedAndReportedByName) {
  const std::string folder = inHome("Order scans");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // GTK's native chooser asks the desktop's portal, here a stand-in that
  // answers as a user picking the folder would.
  PortalStandIn portal(folder);
  auto worker = start({{"GTK_USE_PORTAL", "1"}});
  auto window = openSubPage(kMenuDownloadPaths, [&](const ScreenRect& w) {
    x_.movePointer(w.x + kAddFolderButton.x, w.y + kAddFolderButton.y);
    return showsAccentNear(w, kAddFolderButtonEdge);
  });
  ASSERT_TRUE(window) << worker->stderrText();
  const auto since = lastSeq();
  clickPage(*window, kAddFolderButton);
  ASSERT_TRUE(eventually([&] { return !portal.requests().empty(); }, seconds(20))) << worker->stderrText();
  EXPECT_EQ(portal.requests().front().title, "Choose a folder Quillmark can save documents into");
  EXPECT_TRUE(portal.requests().front().directory);

  // The add form opens with the name field focused (red-bordered).
  ASSERT_TRUE(eventually([&] { return showsAccentNear(*window, kFolderSave); }, seconds(20))) << worker->stderrText();
  clickPage(*window, kFolderNameField);
  typeText(x_.name(), "Scans");
  shoot("e2e-folder-named.png");
  clickPage(*window, kFolderSave);
  const boost::json::value added{{"name", "Scans"}, {"path", folder}};
  EXPECT_TRUE(configHas([&](const auto& c) { return holds(c, "downloadPaths", added); }))
      << boost::json::serialize(savedConfig());
  shoot("e2e-folder-added.png");

  const auto names = reported(waitMessage("printers", since));
  EXPECT_TRUE(holds(names, "downloadPaths", "Scans")) << boost::json::serialize(names);
}

TEST_F(SettingsRoad, aProfileChosenInThePrintSettingsDialogGovernsTheNextPrint) {
  auto worker = start();
  auto window = openPrinterSettings();
  ASSERT_TRUE(window) << worker->stderrText();
  clickPage(*window, inPrinterRow(kPrinterGear, row_));
  auto dialog = waitForTitledWindow("Print settings for " + testrig::printer(), seconds(20));
  ASSERT_TRUE(dialog) << worker->stderrText();
  // The rig's printer offers paper size, paper source, two-sided, colour,
  // quality and orientation, in that order, the first focused; Save follows.
  for (const char* key : {"Tab", "Tab", "Down"}) pressKey(x_.name(), key);
  shoot("e2e-print-settings-dialog.png");
  for (int i = 0; i < 5; ++i) pressKey(x_.name(), "Tab");
  pressKey(x_.name(), "Return");

  std::string profile;
  EXPECT_TRUE(configHas([&](const auto& c) {
    const auto* profiles = c.if_contains("printerPrintProfiles");
    const auto* stored = profiles && profiles->is_object() ? profiles->as_object().if_contains(testrig::printer()) : nullptr;
    if (stored && stored->is_string()) profile = base64::decode(std::string(stored->as_string())).value_or("");
    return !profile.empty();
  })) << boost::json::serialize(savedConfig())
      << worker->stderrText();
  EXPECT_NE(profile.find("two-sided-long-edge"), std::string::npos) << profile;

  Spool spool;
  const std::string file = home.root() + "/profiled.pdf";
  testrig::writeFile(file, document("profiled"));
  cloud.admin({"send-job", workerId_, "--file", file, "--printer-name", testrig::printer(), "--job-id", "profiled"});
  const auto job = cloud.admin({"wait-job", "profiled", "--timeout", "90"});
  EXPECT_EQ(job.at("result").at("success"), true) << boost::json::serialize(job);
  auto printed = spool.waitForNew();
  ASSERT_TRUE(printed) << "the virtual printer never received the job";
  EXPECT_EQ(ippAttributes(*printed)["IPP_SIDES"], "two-sided-long-edge");
}

}  // namespace
}  // namespace qm::e2e
