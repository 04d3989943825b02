/*
 * Checks that repair empties the pairing identity in memory and on disk, keeps the other settings
 * and the key file, and calls the restart callback only when the save succeeded. Each test builds
 * a paired config, passes repair a path that can or cannot be written, and then reads back the
 * files and the log.
 */
#include "worker/repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "env_home.h"

namespace qm::worker {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configPath_ = (root_ / "config.json").string();
    logPath_ = (root_ / "test.log").string();
    ASSERT_TRUE(log::attachFile(logPath_));
    // Placeholder content; the test only checks that repair leaves the file unchanged.
    std::ofstream(root_ / "worker.key") << "sealed private key";
  }

  static config::ConfigData pairedWithSettings() {
    return {.ShopDomain = "alpha.example", .PairingKey = "pk-1", .WorkerID = 7, .ConnectionToken = "tok-7",
            .HiddenPrinters = {"Labels"}, .DownloadPaths = {{"Invoices", "/srv/invoices"}}, .AutoUpdate = true,
            .PrinterPrintProfiles = {{"Office", "cHJvZmlsZQ=="}}};
  }

  // The settings a repair must keep, identity fields emptied.
  static config::ConfigData expectedAfterRepair() {
    // Starts from the same data as the paired config, so a setting added there is automatically
    // expected to survive.
    config::ConfigData data = pairedWithSettings();
    data.ShopDomain.clear();
    data.PairingKey.clear();
    data.WorkerID = 0;
    data.ConnectionToken.clear();
    return data;
  }

  testing_support::TestDir dir_{"qm-repair"};
  // Refers to the path held by dir_, so dir_ must stay declared before it.
  const fs::path& root_ = dir_.path();
  std::string configPath_, logPath_;
};

TEST_F(RepairTest, forgetsTheIdentityKeepsKeyAndSettingsAndRestarts) {
  config::Config cfg(pairedWithSettings());
  // Saved while still paired, so the file holds an identity that repair has to remove.
  ASSERT_TRUE(config::Save(configPath_, cfg));
  bool restarted = false;

  repair(cfg, configPath_, [&] { restarted = true; });

  EXPECT_TRUE(restarted);
  auto saved = config::Load(configPath_);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE((*saved)->IsPaired());
  // Comparing the encoded forms covers all encoded settings at once.
  EXPECT_EQ(config::Encode((*saved)->Snapshot()), config::Encode(expectedAfterRepair()));
  EXPECT_EQ(readText(configPath_).find("connectionTokenEncrypted"), std::string::npos);
  EXPECT_EQ(readText(root_ / "worker.key"), "sealed private key");
  EXPECT_EQ(readText(logPath_), "");
}

TEST_F(RepairTest, aFailedSaveIsLoggedAndTheWorkerKeepsRunning) {
  config::Config cfg(pairedWithSettings());
  // The folder does not exist, so opening the temporary file beside the config fails before
  // anything is written.
  const std::string unreachable = (root_ / "missing" / "config.json").string();
  bool restarted = false;

  repair(cfg, unreachable, [&] { restarted = true; });

  EXPECT_FALSE(restarted);
  EXPECT_FALSE(cfg.IsPaired()) << "the in-memory identity is cleared all the same";
  std::string log = readText(logPath_);
  EXPECT_NE(log.find("repair: failed to clear config: write temp config: open " + unreachable + ".tmp: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qm::worker
