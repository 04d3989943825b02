#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "autostart/autostart.h"
#include "installer/installer.h"
#include "trayui/bindings.h"
#include "test_paths.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using wintest::ScopedEnv;
using wintest::TempFolder;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void setRunValue(const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"Quillmark Worker", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

TEST(WindowsAutostart, theRunValueHoldsThisProgramQuotedAndNothingElse) {
  ASSERT_TRUE(autostart::Disable());
  ASSERT_TRUE(autostart::Disable()) << "a missing value is no failure";
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);

  ASSERT_TRUE(autostart::Enable());
  EXPECT_EQ(autostart::IsEnabled().value_or(false), true);

  const std::wstring self = win::toWide(process::executablePath().value_or(""));
  setRunValue(self);  // the right path without its quotes
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);
  setRunValue(L"\"C:\\Elsewhere\\quillmark-worker.exe\"");
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);

  ASSERT_TRUE(autostart::Disable());
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);
}

// The page's switch goes through the same Run value.
TEST(WindowsAutostart, thePagesSwitchTurnsTheRunValueOnAndOff) {
  ASSERT_TRUE(autostart::Disable());
  const trayui::Bindings bindings(trayui::BindingContext{});
  auto call = [&](std::string_view name) {
    trayui::Settlement settled;
    bindings.call(name, {}, [&](const trayui::Settlement& s) { settled = s; });
    return settled;
  };
  EXPECT_EQ(call("toggleAutostart"), trayui::Settlement::resolve("true"));
  EXPECT_EQ(autostart::IsEnabled().value_or(false), true);
  EXPECT_NE(call("getMenuState").text.find("\"autostartEnabled\":true"), std::string::npos);
  EXPECT_EQ(call("toggleAutostart"), trayui::Settlement::resolve("false"));
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);
}

class WindowsInstall : public ::testing::Test {
 protected:
  TempFolder folder_;
  ScopedEnv local_{"LOCALAPPDATA", files::join(folder_.path(), "Local")};
  ScopedEnv roaming_{"APPDATA", files::join(folder_.path(), "Roaming Ärger")};
};

TEST_F(WindowsInstall, placesFollowTheUsersFoldersAndSayWhichIsMissing) {
  EXPECT_EQ(installer::InstallDir().value_or(""), folder_.path() + "\\Local\\Quillmark");
  EXPECT_EQ(installer::exePath().value_or(""), folder_.path() + "\\Local\\Quillmark\\quillmark-worker.exe");
  EXPECT_EQ(installer::ShortcutPath().value_or(""),
            folder_.path() + "\\Roaming Ärger\\Microsoft\\Windows\\Start Menu\\Programs\\Quillmark Worker.lnk");
  // The installed path itself, in other letter case and with a "." in it.
  std::string shouted = folder_.path() + "\\LOCAL\\.\\quillmark\\QUILLMARK-WORKER.EXE";
  EXPECT_TRUE(installer::isInstalledPath(shouted));
  EXPECT_FALSE(installer::isInstalledPath(folder_.path() + "\\Local\\quillmark-worker.exe"));

  ScopedEnv noLocal("LOCALAPPDATA", std::nullopt);
  ScopedEnv noRoaming("APPDATA", std::nullopt);
  EXPECT_TRUE(installer::InstallDir().error().text().starts_with("resolve %LOCALAPPDATA%: "));
  EXPECT_EQ(installer::ShortcutPath().error().text(), "APPDATA not set");
}

TEST_F(WindowsInstall, theShortcutIsMadeOnceAndNeverRewritten) {
  ASSERT_TRUE(installer::EnsureShortcut());
  const std::string link = installer::ShortcutPath().value_or("");
  const auto made = files::readAll(link);
  ASSERT_TRUE(made) << "no shortcut at " << link;
  EXPECT_NE(made->find("Q\0u\0i\0l\0l\0m\0a\0r\0k\0 \0W\0o\0r\0k\0e\0r"), std::string::npos)
      << "the link carries its description";

  ASSERT_TRUE(files::writeAll(link, "", 0600));
  ASSERT_TRUE(installer::EnsureShortcut());
  EXPECT_EQ(files::readAll(link).value_or("?"), "") << "an existing shortcut, even an empty one, is left alone";
}

TEST_F(WindowsInstall, uninstallTurnsAutostartOffAndRemovesEveryInstalledItem) {
  const std::string dir = installer::InstallDir().value_or("");
  ASSERT_TRUE(files::makeDirs(dir, 0700));
  ASSERT_TRUE(installer::copyFile(process::executablePath().value_or(""), installer::exePath().value_or("")));
  ASSERT_TRUE(installer::EnsureShortcut());
  ASSERT_TRUE(autostart::Enable());
  const std::string data = files::join(files::env("APPDATA"), "Quillmark");
  ASSERT_TRUE(files::makeDirs(data, 0700));
  ASSERT_TRUE(files::writeAll(files::join(data, "config.json"), "{}", 0600));
  const std::string keep = files::join(folder_.path(), "Roaming Ärger\\keep.txt");
  ASSERT_TRUE(files::writeAll(keep, "mine", 0600));

  // Every path goes to cmd in quotes; one cmd would expand is left out.
  const auto commands = installer::cleanupCommands(dir);
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands.front(), "timeout /t 2 /nobreak >nul");
  EXPECT_EQ(commands[1], "rmdir /s /q \"" + dir + "\"");
  const std::string expanding = files::join(folder_.path(), "100%done");
  ASSERT_TRUE(files::makeDirs(expanding, 0700));
  EXPECT_EQ(installer::cleanupCommands(expanding).size(), commands.size() - 1);

  ASSERT_TRUE(installer::Uninstall());
  EXPECT_EQ(autostart::IsEnabled().value_or(true), false);
  for (int i = 0; i < 300 && (files::exists(dir) || files::exists(data)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(files::exists(dir));
  EXPECT_FALSE(files::exists(data));
  EXPECT_FALSE(files::exists(installer::ShortcutPath().value_or("")));
  EXPECT_TRUE(files::exists(keep)) << "nothing but the worker's own items goes";
}

}  // namespace
}  // namespace qm
