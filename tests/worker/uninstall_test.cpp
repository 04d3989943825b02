#include "worker/uninstall.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "env_home.h"

namespace qm::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readText;
using testing_support::TempHome;
using testing_support::writeText;

struct HookCase {
  const char* name;
  bool cloudAnswers;
  bool removalFails;
  const char* notice;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class UninstallHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(UninstallHook, tellsTheCloudWipesThenRemovesAndExitsOnlyWhenRemovalStarted) {
  const HookCase& c = GetParam();
  TempHome home;
  const std::string configPath = (home.dataDir() / "config.json").string();
  writeText(configPath, "{}");
  writeText(home.dataDir() / "worker.key", "sealed key");
  const std::string logPath = (home.root() / "test.log").string();
  ASSERT_TRUE(log::attachFile(logPath));

  Signal request, done;
  if (c.cloudAnswers) done.raise();  // the connection's loop has answered
  bool removalAsked = false, exited = false;
  uninstallFlow(configPath, UninstallSettings{
                                .scrub = {.request = &request, .done = &done, .notifyWait = 50ms},
                                .uninstall =
                                    [&]() -> Status {
                                      removalAsked = true;
                                      EXPECT_FALSE(fs::exists(configPath)) << "the wipe comes first";
                                      if (c.removalFails) return fail("start uninstall cleanup: no shell");
                                      return {};
                                    },
                                .exit = [&] { exited = true; },
                            });

  EXPECT_TRUE(request.tryTake());
  EXPECT_TRUE(removalAsked);
  EXPECT_EQ(exited, !c.removalFails);
  EXPECT_FALSE(fs::exists(home.dataDir() / "worker.key"));
  const std::string log = readText(logPath);
  EXPECT_NE(log.find(c.notice), std::string::npos) << log;
  EXPECT_EQ(log.find("uninstall failed: start uninstall cleanup: no shell") != std::string::npos, c.removalFails)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallHook,
    ::testing::Values(
        HookCase{"connected", true, false, "uninstall: cloud notified, worker row deleted"},
        HookCase{"noConnection", false, false, "uninstall: no active connection to notify -- removing locally anyway"},
        HookCase{"removalCannotStart", true, true, "uninstall: cloud notified, worker row deleted"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm::worker
