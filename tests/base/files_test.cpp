#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/icon_file.h"
#include "base/log.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own; the umask is cleared meanwhile, so every mode
// seen is the code's own choice.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    oldUmask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    fs::remove_all(dir_);
  }

  static unsigned modeOf(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path dir_;
  mode_t oldUmask_ = 0;
};

TEST_F(FilesTest, writeAllNeverWritesThroughALinkAtItsPath) {
  const fs::path target = dir_ / "theirs";
  ASSERT_TRUE(files::writeAll(target, "not to be overwritten", 0644));
  for (const fs::path& aimed : {target, dir_ / "gone"}) {
    SCOPED_TRACE(aimed);
    const fs::path link = dir_ / "config.json.tmp";
    fs::create_symlink(aimed, link);
    auto written = files::writeAll(link, "secret", 0600);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "open " + link.string() + ": Too many levels of symbolic links");
    EXPECT_EQ(files::readAll(target).value_or(""), "not to be overwritten");
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    fs::remove(link);
  }
}

TEST_F(FilesTest, theLogFileIsTheOwnersAlone) {
  const fs::path path = dir_ / "worker.log";
  ASSERT_TRUE(log::attachFile(path));
  log::line("a line that names a shop");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(IconFileDir, isTheRuntimeDirectoryElseTheTemporaryOne) {
  const struct {
    const char* runtime;  // nullptr: unset
    const char* tmp;
    const char* dir;
  } cases[] = {
      {"/run/user/1000", "/var/tmp/me", "/run/user/1000"},
      {nullptr, "/var/tmp/me", "/var/tmp/me"},
      {nullptr, nullptr, "/tmp"},
  };
  std::optional<std::string> saved[2];
  const char* names[] = {"XDG_RUNTIME_DIR", "TMPDIR"};
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const char* values[] = {c.runtime, c.tmp};
    for (int i = 0; i < 2; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(iconFilePath(), std::string(c.dir) + "/quillmark-worker-icon.ico");
    EXPECT_EQ(trayImageFilePath(), std::string(c.dir) + "/quillmark-worker-icon.png");
  }
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace qm
