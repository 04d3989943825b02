#include "printjob/pending_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "printjob/printjob.h"

namespace qm::printjob {
namespace {

TEST(PendingRestoreTest, markerIsOneCompactObjectWithItsTwoMembersInOrder) {
  EXPECT_EQ(encodePendingRestore({"Office \"A\"", "AAE="}), R"({"printerName":"Office \"A\"","devModeBase64":"AAE="})");
}

TEST(PendingRestoreTest, readsMarkersLenientlyButNotGarbage) {
  const struct {
    std::string json;
    bool ok;
    std::string printer;
    std::string settings;
  } cases[] = {
      {R"({"printerName":"P","devModeBase64":"AAE="})", true, "P", "AAE="},
      {R"({"devModeBase64":"AAE=","extra":[1,2],"PRINTERNAME":"P"})", true, "P", "AAE="},
      {R"({"printerName":"P"})", true, "P", ""},
      {R"({"printerName":null,"devModeBase64":"AAE="})", true, "", "AAE="},
      {R"({"printerName":5})", false, "", ""},
      {R"(["P","AAE="])", false, "", ""},
      {R"({"printerName":"P")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto marker = decodePendingRestore(c.json);
    ASSERT_EQ(marker.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(marker->PrinterName, c.printer) << c.json;
    EXPECT_EQ(marker->DevModeBase64, c.settings) << c.json;
  }
}

class MarkerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qm-marker-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string marker() const { return (dir_ / kPendingRestoreFile).string(); }

  // What ReconcileStartup logged.
  std::string reconcile() const {
    testing::internal::CaptureStderr();
    ReconcileStartup(dir_.string());
    return testing::internal::GetCapturedStderr();
  }

  std::filesystem::path dir_;
};

TEST_F(MarkerFileTest, recordsTheSettingsAsOwnerOnlyBase64AndClearsThem) {
  ASSERT_TRUE(recordPendingRestore(dir_.string(), "P", std::string("\x00\x01", 2)));
  EXPECT_EQ(files::readAll(marker()), R"({"printerName":"P","devModeBase64":"AAE="})");
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary left behind";

  clearPendingRestore(dir_.string());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  testing::internal::CaptureStderr();
  clearPendingRestore(dir_.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing marker is no failure";
}

TEST_F(MarkerFileTest, startupIsSilentWithoutAMarker) { EXPECT_EQ(reconcile(), ""); }

TEST_F(MarkerFileTest, startupDiscardsMarkersItCannotUse) {
  const struct {
    std::string content;
    std::string warning;
  } cases[] = {
      {"{not json", "WARNING: pending printer restore marker is corrupt, discarding: "},
      {R"({"printerName":["P"]})", "WARNING: pending printer restore marker is corrupt, discarding: "},
      {R"({"printerName":"P","devModeBase64":"A!=="})",
       "WARNING: pending printer restore marker has invalid data, discarding: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAll(marker(), c.content, 0600));
    auto logged = reconcile();
    EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    EXPECT_EQ(logged.find("restoring"), std::string::npos) << "nothing is applied: " << logged;
    EXPECT_FALSE(std::filesystem::exists(marker())) << c.content;
  }
}

TEST_F(MarkerFileTest, startupLeavesAMarkerItCannotReadAlone) {
  std::filesystem::create_directory(marker());  // reading it fails, and not as "missing"
  auto logged = reconcile();
  EXPECT_NE(logged.find("WARNING: failed to check for a pending printer default restore: "), std::string::npos)
      << logged;
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace qm::printjob
