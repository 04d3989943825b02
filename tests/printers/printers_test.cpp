#include "printers/printers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "config/config.h"
#include "printers/cups_rig.h"

namespace qm::printers {
namespace {

using testrig::CupsTest;

// What lpstat, a client of its own, says the scheduler holds, in its order.
std::vector<std::string> lpstatQueues() {
  auto run = process::run({.argv = {"lpstat", "-e"}, .capture = process::Capture::StdoutOnly}, background());
  EXPECT_TRUE(run && run->success());
  std::vector<std::string> names;
  std::istringstream lines(run ? run->output : "");
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

class ListTest : public CupsTest {};

TEST_F(ListTest, givesTheQueuesByNameInTheSchedulersOrder) {
  auto names = List();
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, lpstatQueues());
  EXPECT_NE(std::ranges::find(*names, testrig::printer()), names->end());
  EXPECT_NE(std::ranges::find(*names, testrig::rawPrinter()), names->end());
}

TEST_F(ListTest, reportFlagsHiddenPrintersByTheirExactName) {
  std::string lowered = testrig::rawPrinter();
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  config::Config config(config::ConfigData{.HiddenPrinters = {testrig::printer(), lowered, "Long_Gone"}});

  auto report = buildPrinterReport(config);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->names, lpstatQueues());
  ASSERT_EQ(report->printers.size(), report->names.size());
  for (std::size_t i = 0; i < report->names.size(); ++i) {
    const auto& entry = report->printers[i];
    EXPECT_EQ(entry.Name, report->names[i]);
    EXPECT_EQ(entry.Hidden, entry.Name == testrig::printer()) << entry.Name;
  }
}

// A socket that takes connections into its backlog and never answers.
struct SilentServer {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qm-silent-" + std::to_string(::getpid()));
  std::string path = (dir / "cups.sock").string();
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

  SilentServer() {
    std::filesystem::create_directories(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  ~SilentServer() { std::filesystem::remove_all(dir); }
};

// libcups reads CUPS_SERVER once per thread, so each case lists from a
// thread of its own.
Result<std::vector<std::string>> listFrom(const std::string& server, std::chrono::milliseconds bound) {
  std::string saved = testrig::envOr("CUPS_SERVER");
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  Result<std::vector<std::string>> names;
  std::thread([&] { names = listWithin(bound); }).join();
  ::setenv("CUPS_SERVER", saved.c_str(), 1);
  return names;
}

TEST(ListFailureTest, reportsAnUnreachableOrSilentSchedulerWithinTheBound) {
  SilentServer silent;
  const std::string absent = (silent.dir / "absent.sock").string();
  const struct {
    std::string server;
    std::string error;  // its beginning
  } cases[] = {
      {silent.path, "Get-Printer: CUPS did not answer in time"},
      {absent, "Get-Printer: connect to " + absent + ": "},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto names = listFrom(c.server, std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(names) << c.server;
    EXPECT_TRUE(names.error().message.starts_with(c.error)) << names.error().message;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.server;
  }
}

// Runs only under `with-cups --no-printers` (ctest's printers.empty_scheduler).
TEST(EmptyScheduler, listsNoPrintersAndNoError) {
  if (!testrig::printer().empty()) GTEST_SKIP() << "needs a scheduler without queues";
  ASSERT_FALSE(testrig::envOr("CUPS_SERVER").empty()) << "run under scripts/with-cups --no-printers";
  testrig::ownHome();
  auto names = List();
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace qm::printers
