#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOld = "#!/bin/sh\necho old\n";
// Leaves "<its path>.ran" holding the variable, its argument count and its
// working directory; written under another name first so a reader never sees half.
const std::string kNew =
    "#!/bin/sh\n"
    "{ echo \"$QUILLMARK_UPDATE_RELAUNCH $#\"; pwd; } > \"$0.ran.tmp\" && mv \"$0.ran.tmp\" \"$0.ran\"\n";

std::string contents(const std::string& path) { return files::readAll(path).value_or("<missing>"); }

std::string errorOf(const Status& status) { return status ? std::string("ok") : status.error().text(); }

bool appears(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(files::writeAll(exe, kOld, 0755));
    ASSERT_TRUE(files::writeAll(fresh, kNew, 0755));
  }
  void TearDown() override { fs::remove_all(dir); }

  const std::string dir = fs::temp_directory_path() /
                          ("qm-apply-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const std::string exe = dir + "/quillmark-worker";
  const std::string old = exe + ".old";
  const std::string fresh = exe + ".update";
};

TEST_F(ApplyTest, swapsAndStartsTheNewExecutableMarkedAsARelaunch) {
  ASSERT_TRUE(files::writeAll(old, "from the update before", 0755));
  // Inherited from a relaunched parent; the child must see "1" all the same.
  ::setenv("QUILLMARK_UPDATE_RELAUNCH", "0", 1);
  const Status applied = Apply(exe, fresh);
  ::unsetenv("QUILLMARK_UPDATE_RELAUNCH");
  ASSERT_EQ(errorOf(applied), "ok");

  EXPECT_EQ(contents(exe), kNew);
  EXPECT_EQ(contents(old), kOld);
  EXPECT_FALSE(fs::exists(fresh));
  ASSERT_TRUE(appears(exe + ".ran"));
  EXPECT_EQ(contents(exe + ".ran"), "1 0\n" + fs::current_path().string() + "\n");
}

TEST_F(ApplyTest, failedRenameOutOfTheWayChangesNothing) {
  // A directory that cannot be deleted takes the ".old" name.
  fs::create_directories(old + "/occupied");
  const Status applied = Apply(exe, fresh);
  EXPECT_EQ(errorOf(applied), "rename running exe out of the way: rename " + exe + " " + old + ": Is a directory");
  EXPECT_EQ(contents(exe), kOld);
  EXPECT_EQ(contents(fresh), kNew);
}

TEST_F(ApplyTest, failedMoveIntoPlaceIsRolledBack) {
  const std::string missing = dir + "/not-downloaded";
  const Status applied = Apply(exe, missing);
  EXPECT_EQ(errorOf(applied), "move new exe into place: rename " + missing + " " + exe +
                                  ": No such file or directory (rolled back)");
  EXPECT_EQ(contents(exe), kOld);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(ApplyTest, failedStartRestoresTheOldExecutable) {
  ASSERT_TRUE(files::writeAll(fresh, kNew, 0644));
  const Status applied = Apply(exe, fresh);
  EXPECT_EQ(errorOf(applied), "launch new exe: fork/exec " + exe + ": Permission denied (rolled back)");
  EXPECT_EQ(contents(exe), kOld);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(exe + ".ran"));
}

}  // namespace
}  // namespace qm::selfupdate
