#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "printerprops/options_block.h"
#include "printerprops/printerprops.h"
#include "printers/cups_rig.h"

namespace qm::printerprops {
namespace {

using namespace std::string_literals;

// The block, or the error in its place, for comparisons that print readably.
std::string currentDefault(const std::string& printer) {
  auto block = CurrentDefault(printer);
  return block ? *block : "error: " + block.error().message;
}

class PrinterPropsTest : public testrig::CupsTest {
 protected:
  void SetUp() override {
    CupsTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("qm-printerprops-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Options optionsOf(const std::string& printer) {
    auto block = CurrentDefault(printer);
    EXPECT_TRUE(block) << block.error().message;
    auto options = decodeOptions(block ? *block : "");
    EXPECT_TRUE(options) << options.error().message;
    return options ? *options : Options{};
  }

  std::filesystem::path dir_;
};

TEST_F(PrinterPropsTest, appliedOptionsReachThePrinterAndTheOldBlockRestoresThem) {
  const std::string printer = testrig::printer();
  const std::string other = testrig::rawPrinter();
  Options otherOptions = optionsOf(other);
  otherOptions["job-priority"] = "40";
  ASSERT_TRUE(ApplyAsDefault(other, encodeOptions(otherOptions)));

  auto before = CurrentDefault(printer);
  ASSERT_TRUE(before) << before.error().message;
  Options options = optionsOf(printer);
  // What the queue is, not how to print on it, has no place in a profile.
  EXPECT_FALSE(options.contains("printer-state"));
  EXPECT_FALSE(options.contains("device-uri"));
  EXPECT_FALSE(options.contains("sides"));
  options["sides"] = "two-sided-long-edge";
  options["media"] = "iso_a4_210x297mm";
  auto applied = ApplyAsDefault(printer, encodeOptions(options));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(optionsOf(printer), options);

  auto document = testrig::newDocument(dir_, "profile");
  auto lp = process::run({.argv = {"lp", "-d", printer, "--", document.string()},
                          .capture = process::Capture::Combined},
                         background());
  ASSERT_TRUE(lp && lp->success()) << (lp ? lp->output : lp.error().message);
  auto job = testrig::waitForJob(document.filename().string());
  ASSERT_TRUE(job) << "the printer never received " << document;
  EXPECT_EQ(job->attributes["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_NE(job->attributes["IPP_MEDIA_COL"].find("media-size={x-dimension=21000 y-dimension=29700}"),
            std::string::npos)
      << job->attributes["IPP_MEDIA_COL"];

  auto restored = ApplyAsDefault(printer, *before);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(currentDefault(printer), *before);
  EXPECT_EQ(optionsOf(other), otherOptions);
}

TEST_F(PrinterPropsTest, failsForPrintersItCannotOpenAndBlocksItCannotRead) {
  const std::string printer = testrig::printer();
  std::string lowered = printer;
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string valid = encodeOptions({});
  const struct {
    std::string printer;
    std::string block;
    std::string error;
  } cases[] = {
      {"No_Such_Queue", valid, "open printer \"No_Such_Queue\": no such printer"},
      // Names are exact even where CUPS itself would not care about case.
      {lowered, valid, "open printer \"" + lowered + "\": no such printer"},
      {printer + "\0x"s, valid, "invalid argument"},
      {printer, "not a block", "invalid print settings block: unknown format"},
  };
  for (const auto& c : cases) {
    if (c.block == valid) {
      auto read = CurrentDefault(c.printer);
      ASSERT_FALSE(read) << c.printer;
      EXPECT_EQ(read.error().message, c.error);
    }
    auto applied = ApplyAsDefault(c.printer, c.block);
    ASSERT_FALSE(applied) << c.printer;
    EXPECT_EQ(applied.error().message, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(testrig::ownHome() + "/.cups/lpoptions"));
}

}  // namespace
}  // namespace qm::printerprops
