#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "config/config.h"
#include "keys/keys.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

// Every test gets its own settings folder and sealing-key folder, so nothing
// touches the real user's files.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    auto p = Path();
    ASSERT_TRUE(p) << p.error().text();
    path_ = *p;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() { return files::readAll(path_).value_or("<missing>"); }

  fs::path root_;
  std::string path_;
};

TEST_F(ConfigStore, dataDirectoryIsOwnerOnly) {
  struct stat st{};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(path_).filename(), "config.json");
}

TEST_F(ConfigStore, aDataDirectoryOpenToOthersIsClosedAgain) {
  const fs::path dir = fs::path(path_).parent_path();
  for (const fs::perms loose : {fs::perms(0755), fs::perms(0777), fs::perms(0710)}) {
    fs::permissions(dir, loose);
    auto again = Dir();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << static_cast<unsigned>(loose);
  }
}

TEST_F(ConfigStore, missingFileGivesEmptyRecordAndWritesNothing) {
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_FALSE((*cfg)->IsPaired());
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(Save(path_, **cfg));
  EXPECT_EQ(read(), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigStore, loadFailuresCarryTheirStep) {
  struct Case {
    std::string file;
    std::string prefix;
  };
  for (const Case& c : {Case{"", "parse config: "}, Case{"{\"workerId\":\"1\"}", "parse config: "},
                        Case{R"({"connectionTokenEncrypted":"not*base64"})", "decode stored connection token: "},
                        Case{R"({"connectionTokenEncrypted":"AAAA"})",
                             "decrypt stored connection token: CryptUnprotectData: "}}) {
    write(c.file);
    auto cfg = Load(path_);
    ASSERT_FALSE(cfg) << c.file;
    EXPECT_EQ(cfg.error().text().rfind(c.prefix, 0), 0u) << cfg.error().text();
    EXPECT_EQ(read(), c.file) << "a failed load never rewrites the file";
  }
  fs::remove(path_);
  fs::create_directory(path_);
  auto cfg = Load(path_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text().rfind("read config: ", 0), 0u) << cfg.error().text();
}

TEST_F(ConfigStore, legacyPlainTokenIsSealedOnLoadAndNeverWrittenAgain) {
  write(R"({"shopDomain":"s.myshopify.com","workerId":3,"connectionToken":"plain-secret"})");
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE((*cfg)->IsPaired());
  EXPECT_EQ((*cfg)->GetIdentity().connectionToken, "plain-secret");
  std::string saved = read();
  EXPECT_EQ(saved.find("plain-secret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"connectionToken\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"connectionTokenEncrypted\""), std::string::npos) << saved;

  auto again = Load(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->GetIdentity().connectionToken, "plain-secret");
}

TEST_F(ConfigStore, sealedTokenWinsOverPlainOneAndPlainIsDropped) {
  auto sealed = keys::DPAPIProtect("sealed-token");
  ASSERT_TRUE(sealed) << sealed.error().text();
  write(R"({"shopDomain":"s","workerId":1,"connectionTokenEncrypted":")" + base64::encode(*sealed) +
        R"(","connectionToken":"plain"})");
  auto cfg = Load(path_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->GetIdentity().connectionToken, "sealed-token");
  ASSERT_TRUE(Save(path_, **cfg));
  EXPECT_EQ(read().find("\"connectionToken\""), std::string::npos);
}

TEST_F(ConfigStore, everySaveSealsAfreshAndAnEmptyTokenWritesNoTokenKey) {
  Config cfg;
  cfg.SetPaired("s.myshopify.com", 8, "tok");
  ASSERT_TRUE(Save(path_, cfg));
  std::string first = read();
  ASSERT_TRUE(Save(path_, cfg));
  EXPECT_NE(read(), first) << "sealing uses a fresh nonce each time";
  EXPECT_EQ(read().find("tok\""), std::string::npos);

  cfg.ClearIdentity();
  ASSERT_TRUE(Save(path_, cfg));
  EXPECT_EQ(read(), "{}");
}

// Files written by this process may grow to at most bytes while it lasts;
// a write past that fails ("File too large") instead of a signal ending the
// process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(ConfigStore, failedTempWriteLeavesOldFileAndRecordsNothing) {
  const std::string temp = path_ + ".tmp";
  std::optional<FileSizeLimit> limit;
  const struct {
    const char* blocker;
    std::function<void()> block;
    const char* cause;
    bool tempGone;
  } cases[] = {
      {"a folder at the temp name", [&] { fs::create_directory(temp); }, "Is a directory", false},
      // Never written through: what it points at stays as it is, and the
      // link itself goes.
      {"a link at the temp name", [&] { fs::create_symlink("/dev/full", temp); }, "Too many levels of symbolic links",
       true},
      // A write cut short as on a full disk; the part written goes.
      {"a full disk", [&] { limit.emplace(1); }, "File too large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    Config cfg;
    cfg.SetAutoUpdateField(true);
    ASSERT_TRUE(Save(path_, cfg));
    const std::string before = read();
    c.block();
    cfg.SetAutoUpdateField(false);
    auto saved = Save(path_, cfg);
    limit.reset();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text().rfind("write temp config: ", 0), 0u) << saved.error().text();
    EXPECT_NE(saved.error().text().find(c.cause), std::string::npos) << saved.error().text();
    EXPECT_EQ(read(), before);
    EXPECT_EQ(!fs::exists(fs::symlink_status(temp)), c.tempGone);
    fs::remove_all(temp);
  }
}

TEST_F(ConfigStore, failedRenameLeavesNoTempFile) {
  fs::create_directories(fs::path(path_) / "occupied");  // a non-empty folder cannot be replaced
  Config cfg;
  auto saved = Save(path_, cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text().rfind("replace config: ", 0), 0u) << saved.error().text();
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(ConfigStore, concurrentSettersAndSavesKeepTheFileWhole) {
  Config cfg;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) cfg.SetHiddenPrinters(std::vector<std::string>(static_cast<size_t>(i % 7), "P"));
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Save(path_, cfg));
  writer.join();
  ASSERT_TRUE(Save(path_, cfg));
  auto back = Load(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->GetHiddenPrinters(), cfg.GetHiddenPrinters());
}

}  // namespace
}  // namespace qm::config
