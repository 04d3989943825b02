// The settings window's printer and folder operations over a real settings
// file: checks and their texts, what is saved, and the refresh signal.
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/log.h"
#include "env_home.h"
#include "trayui/bridge.h"
#include "trayui/recording_page.h"
#include "worker/download_folders.h"
#include "worker/printer_settings.h"
#include "worker/signals.h"

namespace qm::worker {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;

class SettingsFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "folders" / "invoices");
    fs::create_directories(root_ / "folders" / "labels");
    // Linux folder names may be any bytes; this one is Latin-1.
    fs::create_directories(root_ / "folders" / "caf\xe9");
    std::ofstream(root_ / "folders" / "a-file") << "not a folder";
    configPath_ = (root_ / "config.json").string();
    logPath_ = (root_ / "test.log").string();
    ASSERT_TRUE(log::attachFile(logPath_));
    printerRefreshSignal.tryTake();
  }
  // A settings file that cannot be written: its folder is a plain file.
  std::string unwritablePath() const { return (root_ / "folders" / "a-file" / "config.json").string(); }
  std::string folder(const std::string& leaf) const { return (root_ / "folders" / leaf).string(); }
  config::ConfigData saved() const {
    auto loaded = config::Load(configPath_);
    EXPECT_TRUE(loaded);
    return loaded ? (*loaded)->Snapshot() : config::ConfigData{};
  }

  testing_support::TestDir dir_{"qm-settings"};
  const fs::path& root_ = dir_.path();
  std::string configPath_, logPath_;
};

TEST_F(SettingsFlows, addFolderChecksInOrderWithTheirTexts) {
  const std::string forty(40, 'n');
  std::string fourteenThreeByte;
  for (int i = 0; i < 14; ++i) fourteenThreeByte += "\xE2\x82\xAC";  // € is three bytes
  struct Case {
    std::string name, path, error;
  };
  const Case cases[] = {
      {"  ", folder("invoices"), "give the folder a name"},
      {forty + "x", folder("invoices"), "keep the name under 40 characters"},
      {fourteenThreeByte, folder("invoices"), "keep the name under 40 characters"},
      {"", "", "give the folder a name"},
      {"Invoices", " \t", "no folder was chosen"},
      {"Invoices", folder("missing"), "that folder doesn't exist any more"},
      {"Invoices", folder("a-file"), "that folder doesn't exist any more"},
      // Bytes a JSON settings file cannot keep as they are.
      {"Caf\xe9", folder("invoices"), "the name can't be saved: it isn't UTF-8 text"},
      {"Scans", folder("caf\xe9"), "that folder's path can't be saved: it isn't UTF-8 text"},
      {"INVOICES", folder("labels"), "a folder named \"invoices\" is already set up"},
      // Simple case folding, beyond ASCII: the Kelvin sign folds to k.
      {"\xE2\x84\xAA" "eep", folder("labels"), "a folder named \"keep\" is already set up"},
  };
  config::Config cfg(config::ConfigData{.DownloadPaths = {{"invoices", folder("invoices")}, {"keep", folder("labels")}}});
  for (const auto& c : cases) {
    auto added = addDownloadPathFlow(cfg, configPath_, c.name, c.path);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(cfg.GetDownloadPaths().size(), 2U);
  EXPECT_FALSE(fs::exists(configPath_)) << "a refused folder must not be saved";
  EXPECT_FALSE(printerRefreshSignal.tryTake());
}

TEST_F(SettingsFlows, addFolderStoresTrimmedAtTheEndSavesAndAsksForAReport) {
  config::Config cfg(config::ConfigData{.DownloadPaths = {{"Labels", folder("labels")}}});
  const std::string forty(40, 'n');
  ASSERT_TRUE(addDownloadPathFlow(cfg, configPath_, "  Invoices\t", " " + folder("invoices") + " "));
  ASSERT_TRUE(addDownloadPathFlow(cfg, configPath_, forty, folder("invoices")));  // the same folder twice is fine
  const std::vector<config::DownloadPath> want = {
      {"Labels", folder("labels")}, {"Invoices", folder("invoices")}, {forty, folder("invoices")}};
  EXPECT_EQ(saved().DownloadPaths, want);
  EXPECT_TRUE(printerRefreshSignal.tryTake());
  EXPECT_EQ(downloadPathNames(cfg), (std::vector<std::string>{"Labels", "Invoices", forty}));
  const auto records = getDownloadPathsUI(cfg);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[1].at("name").as_string(), "Invoices");
  EXPECT_EQ(records[1].at("path").as_string(), folder("invoices"));
}

TEST_F(SettingsFlows, removeMatchesExactlyAndSavesEvenWhenNothingMatched) {
  config::Config cfg(config::ConfigData{
      .DownloadPaths = {{"Invoices", "/a"}, {"Labels", "/b"}, {"Invoices", "/c"}}});
  ASSERT_TRUE(removeDownloadPathFlow(cfg, configPath_, "invoices"));
  EXPECT_EQ(saved().DownloadPaths.size(), 3U) << "removal is case-sensitive";
  EXPECT_TRUE(printerRefreshSignal.tryTake()) << "saved and signalled although nothing matched";

  ASSERT_TRUE(removeDownloadPathFlow(cfg, configPath_, "Invoices"));
  EXPECT_EQ(saved().DownloadPaths, (std::vector<config::DownloadPath>{{"Labels", "/b"}}));
}

TEST_F(SettingsFlows, aFailedSaveIsReturnedKeptInMemoryAndNotSignalled) {
  config::Config cfg;
  const std::string path = unwritablePath();
  EXPECT_FALSE(addDownloadPathFlow(cfg, path, "Invoices", folder("invoices")));
  EXPECT_FALSE(removeDownloadPathFlow(cfg, path, "Other"));
  EXPECT_FALSE(setPrinterHidden(cfg, path, "Office", true));
  EXPECT_FALSE(clearPrinterPrintProfile(cfg, path, "Office"));
  EXPECT_EQ(cfg.GetDownloadPaths().size(), 1U);
  EXPECT_EQ(cfg.GetHiddenPrinters(), std::vector<std::string>{"Office"});
  EXPECT_FALSE(printerRefreshSignal.tryTake());
}

TEST_F(SettingsFlows, hidingIsASetSavedAndSignalledEvenWithoutChange) {
  config::Config cfg(config::ConfigData{.HiddenPrinters = {"Labels"}});
  ASSERT_TRUE(setPrinterHidden(cfg, configPath_, "Labels", true));
  EXPECT_EQ(saved().HiddenPrinters, std::vector<std::string>{"Labels"});
  EXPECT_TRUE(printerRefreshSignal.tryTake());
  ASSERT_TRUE(setPrinterHidden(cfg, configPath_, "Office", true));
  ASSERT_TRUE(setPrinterHidden(cfg, configPath_, "Labels", false));
  ASSERT_TRUE(setPrinterHidden(cfg, configPath_, "Absent", false));
  EXPECT_EQ(saved().HiddenPrinters, std::vector<std::string>{"Office"});
}

TEST_F(SettingsFlows, printerRecordsFollowListHiddenSetProfilesAndQueueStates) {
  config::Config cfg(config::ConfigData{.HiddenPrinters = {"Labels", "Gone"},
                                        .PrinterPrintProfiles = {{"Office", "cHJvZmlsZQ=="}}});
  using Activity = printers::QueueState::Activity;
  const auto list = [] { return Result<std::vector<std::string>>({"Office", "Labels", "office", "Desk", "Shed"}); };
  const auto states = [] {
    return Result<std::map<std::string, printers::QueueState>>({
        {"Office", {Activity::Idle, true, ""}},
        {"Labels", {Activity::Stopped, true, "media-empty-error, offline-report"}},
        {"Desk", {Activity::Stopped, false, "paused"}},
        {"Shed", {Activity::Printing, true, ""}},
    });
  };
  auto records = getPrinterSettings(cfg, list, states);
  ASSERT_TRUE(records);
  const std::vector<std::string> want = {
      R"({"name":"Office","hidden":false,"hasCustomProfile":true,"state":"ready"})",
      R"x({"name":"Labels","hidden":true,"hasCustomProfile":false,"state":"stopped (media-empty-error, offline-report)"})x",
      R"({"name":"office","hidden":false,"hasCustomProfile":false})",
      R"({"name":"Desk","hidden":false,"hasCustomProfile":false,"state":"not accepting jobs"})",
      R"({"name":"Shed","hidden":false,"hasCustomProfile":false,"state":"printing"})"};
  std::vector<std::string> got;
  for (const auto& record : *records) got.push_back(boost::json::serialize(record));
  EXPECT_EQ(got, want);

  const auto noStates = [] { return Result<std::map<std::string, printers::QueueState>>(fail("printer state: down")); };
  auto stateless = getPrinterSettings(cfg, list, noStates);
  ASSERT_TRUE(stateless) << "the list comes without states";
  EXPECT_FALSE((*stateless)[0].contains("state"));

  auto failed = getPrinterSettings(
      cfg, [] { return Result<std::vector<std::string>>(fail("Get-Printer: down")); }, states);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Get-Printer: down");
}

TEST_F(SettingsFlows, clearingAnAbsentProfileSavesAndSucceeds) {
  config::Config cfg(config::ConfigData{.PrinterPrintProfiles = {{"Office", "cHJvZmlsZQ=="}}});
  ASSERT_TRUE(clearPrinterPrintProfile(cfg, configPath_, "Absent"));
  EXPECT_EQ(saved().PrinterPrintProfiles.size(), 1U);
  ASSERT_TRUE(clearPrinterPrintProfile(cfg, configPath_, "Office"));
  EXPECT_TRUE(saved().PrinterPrintProfiles.empty());
  EXPECT_FALSE(printerRefreshSignal.tryTake());
}

// The properties dialog's outcomes as the page receives them.
class PropertiesFlow : public SettingsFlows {
 protected:
  void SetUp() override {
    SettingsFlows::SetUp();
    bridge_.setWindow(&page_, 42);
  }
  std::vector<std::string> pageCalls() const { return page_.scripts(); }

  trayui::test::RecordingPage page_;
  trayui::Bridge bridge_{std::chrono::system_clock::now()};
};

TEST_F(PropertiesFlow, outcomesReachThePageAndOnlyAcceptedBlocksAreStored) {
  config::Config cfg(config::ConfigData{.PrinterPrintProfiles = {{"Bad", "not base64!"}}});
  std::optional<std::string> seenInput = "unset";
  trayui::WindowHandleValue seenOwner = 0;
  auto answer = [&](Result<std::optional<std::string>> outcome) {
    return [&, outcome](trayui::WindowHandleValue owner, const std::string&, const std::optional<std::string>& input) {
      seenOwner = owner;
      seenInput = input;
      return outcome;
    };
  };

  openPrinterPropertiesFlow(cfg, configPath_, "Office", bridge_, answer(std::optional<std::string>()));
  EXPECT_FALSE(cfg.HasPrinterProfile("Office")) << "cancel stores nothing";
  EXPECT_EQ(seenOwner, 42U);
  EXPECT_EQ(seenInput, std::nullopt);

  openPrinterPropertiesFlow(cfg, configPath_, "Bad", bridge_, answer(std::optional<std::string>("block-1")));
  EXPECT_EQ(seenInput, std::nullopt) << "a profile that does not decode opens without a block";
  EXPECT_EQ(saved().PrinterPrintProfiles.at("Bad"), base64::encode("block-1"));

  openPrinterPropertiesFlow(cfg, configPath_, "Bad", bridge_, answer(std::optional<std::string>("block-2")));
  EXPECT_EQ(seenInput, std::optional<std::string>("block-1")) << "the stored profile is the dialog's input";

  openPrinterPropertiesFlow(cfg, configPath_, "Office", bridge_, answer(fail("no such printer")));
  openPrinterPropertiesFlow(cfg, unwritablePath(), "Office", bridge_, answer(std::optional<std::string>("b")));
  EXPECT_TRUE(cfg.HasPrinterProfile("Office")) << "kept in memory for this run";

  const auto calls = pageCalls();
  ASSERT_EQ(calls.size(), 5U);
  EXPECT_EQ(calls[0], R"(showPrinterPropertiesResult("Office", false, ""))");
  EXPECT_EQ(calls[1], R"(showPrinterPropertiesResult("Bad", true, ""))");
  EXPECT_EQ(calls[3], R"(showPrinterPropertiesResult("Office", false, "Couldn't open printer settings: no such printer"))");
  EXPECT_TRUE(calls[4].starts_with(R"(showPrinterPropertiesResult("Office", false, "Saved settings but failed to persist: )"))
      << calls[4];
  const std::string log = readText(logPath_);
  EXPECT_NE(log.find("saved Quillmark-specific print profile for \"Bad\""), std::string::npos);
  EXPECT_NE(log.find("open printer properties for \"Office\" failed: no such printer"), std::string::npos);
  EXPECT_NE(log.find("save print profile for \"Office\" failed: "), std::string::npos);
}

TEST_F(PropertiesFlow, aPickedFolderEmptyOrNotGoesToThePage) {
  pickFolderFlow(bridge_, [] { return std::string("/srv/orders"); });
  pickFolderFlow(bridge_, [] { return std::string(); });
  EXPECT_EQ(pageCalls(), (std::vector<std::string>{R"(showFolderPicked("/srv/orders"))", R"(showFolderPicked(""))"}));
}

}  // namespace
}  // namespace qm::worker
