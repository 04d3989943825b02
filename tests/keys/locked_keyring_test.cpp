#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/base64.h"
#include "keyring_rig.h"
#include "keys/keys.h"
#include "keys_test_support.h"

namespace qm::keys {
namespace {

constexpr const char* kLookup = "secret-tool lookup xdg:schema app.quillmark.Worker.SealingKey purpose sealing";
constexpr std::string_view kTold =
    "sealing: the keyring holding the sealing key is locked; unlock the login keyring to go on "
    "(trying again every 5 s)\n";

// Runs alone, in a keyring session of its own (see CMakeLists.txt): a key
// that an earlier test left in this process's memory would hide the keyring.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QM_TEST_LOCKED_KEYRING") == nullptr) GTEST_SKIP() << "runs in a keyring session of its own";
  }
};

// The keyring is locked when sealing first needs it, as after a sign-in
// that did not unlock it. Nothing is asked (the rig's prompter would count
// it), the lock is logged once, and once the user unlocks the keyring
// sealing goes on with the key it held: no key file and no new key stand
// in meanwhile.
TEST_F(LockedKeyring, isWaitedForWithoutAPromptAndSealingGoesOnOnceUnlocked) {
  const std::string key(32, 'k');
  const std::string keyText = base64::encode(key);
  ASSERT_EQ(test::run("printf %s '" + keyText +
                      "' | secret-tool store --label=key xdg:schema app.quillmark.Worker.SealingKey purpose sealing"),
            "");
  ASSERT_EQ(test::run(kLookup), keyText);
  const std::string earlier = test::sealUnderKey(1, key, "sealed before the lock");

  testing_support::PromptCounter prompter;
  ASSERT_EQ(prompter.problem(), "");
  ASSERT_EQ(testing_support::lockLoginKeyring(), "");
  // The rig does prompt for a plain lookup: the counter sees it.
  EXPECT_EQ(test::run(kLookup), "");
  ASSERT_GT(prompter.prompts(), 0);
  const int promptsBefore = prompter.prompts();

  const std::string logPath = test::testHome() + "/locked.log";
  int saved = ::dup(STDERR_FILENO);
  std::FILE* log = std::fopen(logPath.c_str(), "w");
  ::dup2(::fileno(log), STDERR_FILENO);
  // The user, who unlocks the keyring once the log says so.
  std::string unlocked = "never told";
  std::thread user([&] {
    for (int i = 0; i < 300 && test::readFile(logPath).find("unlock the login keyring") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    unlocked = testing_support::unlockLoginKeyring();
  });
  auto sealed = DPAPIProtect("sealed while locked");
  user.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(log);

  EXPECT_EQ(unlocked, "");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->front(), '\x01') << "sealed with the key file";
  // Opened with the key sealing used: the one the keyring held.
  auto opened = DPAPIUnprotect(earlier);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "sealed before the lock");
  const std::string logged = test::readFile(logPath);
  constexpr std::size_t kTimestamp = 20;  // "2006/01/02 15:04:05 "
  EXPECT_TRUE(logged.size() > kTimestamp && logged.substr(kTimestamp) == kTold) << logged;
  EXPECT_FALSE(std::filesystem::exists(test::keyFilePath()));
  EXPECT_EQ(prompter.prompts(), promptsBefore);
  EXPECT_EQ(test::run(kLookup), keyText);
}

}  // namespace
}  // namespace qm::keys
