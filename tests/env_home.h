#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace qm::testing_support {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A folder of this test's own under the temporary directory, emptied first
// and removed afterwards.
class TestDir {
 public:
  explicit TestDir(const std::string& prefix) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');  // parameterised names hold one
    path_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A throwaway home for one test: the variables that say where per-user
// files go point into it, and are put back afterwards.
class TempHome {
 public:
  explicit TempHome(const std::string& leaf = "home") {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');  // parameterised names hold one
    root_ = fs::temp_directory_path() / ("qm-home-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(root_);
    home_ = root_ / leaf;
    fs::create_directories(home_);
    fs::create_directories(root_ / "tmp");
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    set("HOME", home_.string());
    set("XDG_CONFIG_HOME", "");
    set("XDG_DATA_HOME", "");
    set("XDG_STATE_HOME", "");
    set("XDG_RUNTIME_DIR", (root_ / "run").string());
    set("TMPDIR", (root_ / "tmp").string());
    // The rig's keyring is shared by every test running at the time; an
    // uninstall here must not take its sealing key away from them.
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    set("DISPLAY", "");
    set("WAYLAND_DISPLAY", "");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // An empty value unsets the variable.
  static void set(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] fs::path autostartEntry() const { return home_ / ".config/autostart/quillmark-worker.desktop"; }
  [[nodiscard]] fs::path unitFile() const { return home_ / ".config/systemd/user/quillmark-worker.service"; }
  [[nodiscard]] fs::path unitLink() const {
    return home_ / ".config/systemd/user/default.target.wants/quillmark-worker.service";
  }
  [[nodiscard]] fs::path menuIcon() const {
    return home_ / ".local/share/icons/hicolor/32x32/apps/quillmark-worker.png";
  }
  [[nodiscard]] fs::path installDir() const { return home_ / ".local/share/Quillmark"; }
  [[nodiscard]] fs::path menuEntry() const { return home_ / ".local/share/applications/quillmark-worker.desktop"; }
  [[nodiscard]] fs::path dataDir() const { return home_ / ".config/Quillmark"; }
  [[nodiscard]] fs::path sealingKeyFile() const { return home_ / ".local/state/quillmark-worker/sealing.key"; }
  [[nodiscard]] fs::path icon() const { return root_ / "run/quillmark-worker-icon.ico"; }
  [[nodiscard]] fs::path trayImage() const { return root_ / "run/quillmark-worker-icon.png"; }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                           "XDG_RUNTIME_DIR", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY",
                                           "DBUS_SESSION_BUS_ADDRESS"};
  fs::path root_, home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qm::testing_support
