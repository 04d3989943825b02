#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "keyring_rig.h"
#include "worker_process.h"

namespace qm::e2e {
namespace {

using std::chrono::seconds;

constexpr const char* kStarted = " started, data directory ";
constexpr const char* kTold = "sealing: the keyring holding the sealing key is locked; unlock the login keyring";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs in a keyring session of its own (see CMakeLists.txt), whose login
// keyring it locks. Signed in with the keyring left locked, the worker asks
// nothing, says once what to do and starts once the user has unlocked it,
// with the key the keyring held: no key file stands in.
TEST(WorkerKeyring, aLockedKeyringHoldsTheStartWithoutAPromptUntilUnlocked) {
  if (std::getenv("QM_TEST_LOCKED_KEYRING") == nullptr) GTEST_SKIP() << "runs in a keyring session of its own";
  TempHome home;
  {
    WorkerProcess first(home);
    ASSERT_TRUE(eventually([&] { return count(home.logText(), kStarted) == 1; }, seconds(30))) << first.stderrText();
    first.terminate();
    ASSERT_TRUE(first.waitExit(seconds(10)).has_value());
  }

  testing_support::PromptCounter prompter;
  ASSERT_EQ(prompter.problem(), "");
  ASSERT_EQ(testing_support::lockLoginKeyring(), "");
  WorkerProcess worker(home);
  ASSERT_TRUE(eventually([&] { return count(home.logText(), kTold) == 1; }, seconds(30))) << worker.stderrText();
  EXPECT_EQ(count(home.logText(), kStarted), 1u) << "started while the keyring was locked";
  EXPECT_FALSE(worker.waitExit(std::chrono::milliseconds(0)).has_value()) << worker.stderrText();

  ASSERT_EQ(testing_support::unlockLoginKeyring(), "");
  ASSERT_TRUE(eventually([&] { return count(home.logText(), kStarted) == 2; }, seconds(30))) << worker.stderrText();
  EXPECT_EQ(count(home.logText(), kTold), 1u) << home.logText();
  EXPECT_EQ(prompter.prompts(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/home/.local/state/quillmark-worker/sealing.key"));
  worker.terminate();
  EXPECT_TRUE(worker.waitExit(seconds(10)).has_value());
}

}  // namespace
}  // namespace qm::e2e
