#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "printerprops/options_block.h"
#include "printerprops/printerprops.h"
#include "printers/cups_rig.h"
#include "printjob/pending_restore.h"
#include "printjob/printjob.h"

namespace qm::printjob {
namespace {

// The block, or the error in its place, for comparisons that print readably.
std::string currentDefault(const std::string& printer) {
  auto block = printerprops::CurrentDefault(printer);
  return block ? *block : "error: " + block.error().message;
}

class PrintTest : public testrig::CupsTest {
 protected:
  void SetUp() override {
    CupsTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("qm-printjob-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto before = printerprops::CurrentDefault(printer_);
    ASSERT_TRUE(before) << before.error().message;
    before_ = *before;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string marker() const { return (dir_ / kPendingRestoreFile).string(); }

  // The queue's defaults with two-sided printing on top.
  std::string duplexProfile() const {
    auto options = printerprops::decodeOptions(before_);
    EXPECT_TRUE(options);
    (*options)["sides"] = "two-sided-long-edge";
    return printerprops::encodeOptions(*options);
  }

  void expectDefaultsAsBefore() const {
    EXPECT_EQ(currentDefault(printer_), before_);
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }

  std::string printer_ = testrig::printer();
  std::filesystem::path dir_;
  std::string before_;
};

TEST_F(PrintTest, rawQueueReceivesTheDocumentByteForByte) {
  auto document = testrig::newDocument(dir_, "raw");
  auto printed = Print(document.string(), testrig::rawPrinter());
  ASSERT_TRUE(printed) << printed.error().message;
  auto job = testrig::waitForJob(document.filename().string());
  ASSERT_TRUE(job) << "the printer never received " << document;
  EXPECT_EQ(job->document, testrig::readFile(document));
}

TEST_F(PrintTest, failuresCarryTheClientsOwnWords) {
  auto document = testrig::newDocument(dir_, "failing");
  const struct {
    std::string document;
    std::string printer;
    std::string error;  // its beginning
  } cases[] = {
      {document.string(), "", "no printer specified"},
      {(dir_ / "missing.pdf").string(), printer_, "lp: exit status 1 (lp: Error - unable to access"},
      {document.string(), "No_Such_Queue", "lp: exit status 1 (lp: "},
      {document.string(), printer_ + std::string(1, '\0') + "x", "lp: invalid argument ()"},
  };
  for (const auto& c : cases) {
    auto printed = Print(c.document, c.printer);
    ASSERT_FALSE(printed) << c.printer;
    EXPECT_TRUE(printed.error().message.starts_with(c.error)) << printed.error().message;
    EXPECT_FALSE(printed.error().message.ends_with("\n)")) << printed.error().message;
  }
}

TEST_F(PrintTest, profileGovernsThePrintAndTheDefaultsComeBack) {
  auto document = testrig::newDocument(dir_, "with-profile");
  auto printed = PrintWithSettings(dir_.string(), document.string(), printer_, duplexProfile());
  ASSERT_TRUE(printed) << printed.error().message;
  expectDefaultsAsBefore();
  auto job = testrig::waitForJob(document.filename().string());
  ASSERT_TRUE(job) << "the printer never received " << document;
  EXPECT_EQ(job->attributes["IPP_SIDES"], "two-sided-long-edge");
}

TEST_F(PrintTest, defaultsComeBackWhateverGoesWrong) {
  auto document = testrig::newDocument(dir_, "swap");
  const struct {
    std::string dataDir;
    std::string document;
    std::string printer;
    std::string profile;
    std::string error;  // its beginning; empty for success
    std::string logged;
  } cases[] = {
      // The print fails after the swap: its own error comes back.
      {dir_.string(), (dir_ / "missing.pdf").string(), printer_, duplexProfile(),
       "lp: exit status 1 (lp: Error - unable to access", ""},
      {dir_.string(), document.string(), printer_, "not a block",
       "apply Quillmark print settings: invalid print settings block: unknown format", ""},
      {dir_.string(), document.string(), "No_Such_Queue", duplexProfile(),
       "read current printer default: open printer \"No_Such_Queue\": no such printer", ""},
      // Without a marker the print goes on, only without crash safety.
      {(dir_ / "gone").string(), document.string(), printer_, duplexProfile(), "",
       "WARNING: couldn't record pending restore marker for \"" + printer_ +
           "\", proceeding without crash safety for this print: open "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto printed = PrintWithSettings(c.dataDir, c.document, c.printer, c.profile);
    auto logged = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_TRUE(printed) << printed.error().message;
    } else {
      ASSERT_FALSE(printed) << c.error;
      EXPECT_TRUE(printed.error().message.starts_with(c.error)) << printed.error().message;
    }
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("WARNING"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    expectDefaultsAsBefore();
  }
}

TEST_F(PrintTest, startupRestoresWhatAKilledPrintLeftSwapped) {
  // A print that died with the profile in force: swapped, marker written, never restored.
  ASSERT_TRUE(printerprops::ApplyAsDefault(printer_, duplexProfile()));
  ASSERT_TRUE(recordPendingRestore(dir_.string(), printer_, before_));
  ASSERT_NE(currentDefault(printer_), before_);

  testing::internal::CaptureStderr();
  ReconcileStartup(dir_.string());
  auto logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("previous run left printer \"" + printer_ +
                        "\" with a temporary Quillmark override applied as its default (likely an unclean "
                        "shutdown mid-print) -- restoring its real default now"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("restored printer \"" + printer_ + "\"'s real default"), std::string::npos) << logged;
  expectDefaultsAsBefore();
}

TEST_F(PrintTest, startupKeepsAMarkerItCouldNotApplyForTheNextStart) {
  ASSERT_TRUE(recordPendingRestore(dir_.string(), "No_Such_Queue", before_));
  for (int start = 0; start < 2; ++start) {
    testing::internal::CaptureStderr();
    ReconcileStartup(dir_.string());
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("WARNING: failed to restore printer \"No_Such_Queue\"'s default, will retry next startup: "
                          "open printer \"No_Such_Queue\": no such printer"),
              std::string::npos)
        << logged;
    EXPECT_TRUE(std::filesystem::exists(marker()));
  }
}

}  // namespace
}  // namespace qm::printjob
