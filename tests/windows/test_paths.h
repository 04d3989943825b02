#pragma once

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "base/wide_windows.h"

namespace qm::wintest {

// A helper program built beside the running test.
inline std::string besideMe(const std::string& name) {
  auto self = process::executablePath();
  const std::string dir = self ? self->substr(0, self->find_last_of("\\/")) : ".";
  return files::join(dir, name);
}

// A folder of this test's own with a name outside ASCII, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = files::join(files::tempDir(), "qm-Bestellungen-äöü-日本-" + std::to_string(GetCurrentProcessId()) + "-" + test);
    EXPECT_TRUE(files::makeDirs(path_, 0700));
  }
  ~TempFolder() {
    std::wstring from = win::toWide(path_);
    from.push_back(L'\0');
    SHFILEOPSTRUCTW op{nullptr, FO_DELETE, from.c_str(), nullptr, FOF_NO_UI, FALSE, nullptr, nullptr};
    SHFileOperationW(&op);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets or (with nothing) removes a variable of this process, putting it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(win::toWide(name)) {
    if (GetEnvironmentVariableW(name_.c_str(), nullptr, 0) > 0) saved_ = files::env(name);
    SetEnvironmentVariableW(name_.c_str(), value ? win::toWide(*value).c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), saved_ ? win::toWide(*saved_).c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::string> saved_;
};

}  // namespace qm::wintest
