#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "worker_process.h"
#include "x_display.h"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kStarted = "Quillmark Worker ";

struct Places {
  explicit Places(const TempHome& home)
      : installDir(home.root() + "/home/.local/share/Quillmark"),
        exe(installDir + "/quillmark-worker"),
        menuEntry(home.root() + "/home/.local/share/applications/quillmark-worker.desktop"),
        autostartEntry(home.root() + "/home/.config/autostart/quillmark-worker.desktop"),
        icon(home.root() + "/run/quillmark-worker-icon.ico"),
        dataDir(home.dataDir()) {}
  std::string installDir, exe, menuEntry, autostartEntry, icon, dataDir;
};

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// How the worker ends on SIGTERM is startup_test's matter: its start line
// can come a moment before the host takes the signal over.
void stop(WorkerProcess& worker) {
  worker.terminate();
  EXPECT_TRUE(worker.waitExit(seconds(10)).has_value());
}

void installCopy(const Places& places) {
  fs::create_directories(places.installDir);
  fs::copy_file(QM_WORKER_BINARY, places.exe);
}

TEST(WorkerInstall, aDownloadedCopyWithNoDisplayIsNotInstalledAndRunsOn) {
  TempHome home;
  Places places(home);
  WorkerProcess worker(home);
  ASSERT_TRUE(eventually([&] { return home.logText().find(kStarted) != std::string::npos; }, seconds(30)))
      << worker.stderrText();
  for (const std::string& path : {places.installDir, places.menuEntry, places.autostartEntry}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(home.logText().find("installed -- new copy launching"), std::string::npos);
  stop(worker);
}

TEST(WorkerInstall, theInstalledCopyMakesItsMenuEntry) {
  TempHome home;
  Places places(home);
  installCopy(places);
  WorkerProcess worker(home, {}, {}, places.exe);
  ASSERT_TRUE(eventually([&] { return home.logText().find(kStarted) != std::string::npos; }, seconds(30)))
      << worker.stderrText();
  const std::string entry = readFile(places.menuEntry);
  EXPECT_NE(entry.find("\nExec=\"" + places.exe + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=" + places.installDir + "\n"), std::string::npos) << entry;
  EXPECT_EQ(home.logText().find("start menu shortcut: "), std::string::npos);
  stop(worker);
}

TEST(WorkerInstall, uninstallSwitchRemovesEverythingOnceTheProcessHasExited) {
  TempHome home;
  Places places(home);
  installCopy(places);
  write(places.dataDir + "/config.json", "{}");
  write(places.dataDir + "/worker.log", "earlier line\n");
  write(places.menuEntry, "[Desktop Entry]\n");
  write(places.autostartEntry, "[Desktop Entry]\n");
  write(places.icon, "ico");

  WorkerProcess worker(home, {"--uninstall"}, {}, places.exe);
  EXPECT_EQ(worker.waitExit(seconds(30)), 0) << worker.stderrText();
  EXPECT_EQ(worker.stderrText().find(kStarted), std::string::npos) << "the worker itself does not start";
  EXPECT_FALSE(fs::exists(places.autostartEntry)) << "autostart is off before the process ends";
  // The clean-up shell removes the menu entry last.
  EXPECT_TRUE(eventually([&] { return !fs::exists(places.menuEntry); }, seconds(15)));
  for (const std::string& path : {places.installDir, places.dataDir, places.icon}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(home.root() + "/home/.local/share/applications"));
}

// The worker's sealing key as the rig's keyring holds it; empty when none
// is stored (or no keyring runs).
std::string storedSealingKey() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return {};
  std::string out;
  std::FILE* pipe = ::popen("secret-tool lookup xdg:schema app.quillmark.Worker.SealingKey purpose sealing", "r");
  if (!pipe) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Nothing of the worker's secrets outlives it: neither the key in the
// keyring (under the rig, where a started worker keeps it) nor a key file
// left from a time without one.
TEST(WorkerInstall, uninstallSwitchLeavesNoSealingKey) {
  TempHome home;
  Places places(home);
  installCopy(places);
  {
    WorkerProcess worker(home, {}, {}, places.exe);
    ASSERT_TRUE(eventually([&] { return home.logText().find(kStarted) != std::string::npos; }, seconds(30)))
        << worker.stderrText();
    stop(worker);
  }
  const std::string keyFile = home.root() + "/home/.local/state/quillmark-worker/sealing.key";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    EXPECT_NE(storedSealingKey(), "") << "the started worker keeps its key in the keyring";
    write(keyFile, std::string(32, 'k'));
  }
  ASSERT_TRUE(fs::exists(keyFile));

  WorkerProcess uninstall(home, {"--uninstall"}, {}, places.exe);
  EXPECT_EQ(uninstall.waitExit(seconds(30)), 0) << uninstall.stderrText();
  EXPECT_EQ(storedSealingKey(), "");
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_FALSE(fs::exists(fs::path(keyFile).parent_path()));
}

// The pid of the process that executes path, found through /proc.
std::optional<pid_t> processRunning(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == path) return std::stoi(entry.path().filename());
  }
  return std::nullopt;
}

TEST(WorkerInstall, yesInstallsAndHandsOverToTheInstalledCopyWhichDoesNotAskAgain) {
  TempHome home;
  Places places(home);
  XDisplay display;
  const std::string downloaded = home.root() + "/Downloads/quillmark-worker";
  fs::create_directories(home.root() + "/Downloads");
  fs::copy_file(QM_WORKER_BINARY, downloaded);
  std::map<std::string, std::string> env{{"DISPLAY", display.name()}};
  // With a display and no session bus GLib would start one (and a keyring
  // that prompts on the display); a bus that is not there makes the worker
  // keep its key in the file instead, as without the keyring rig.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.root() + "/no-bus";
  WorkerProcess worker(home, {}, env, downloaded);

  ASSERT_TRUE(eventually(
      [&] { return display.clickYesOfDialog(seconds(30)) && worker.waitExit(milliseconds(1000)).has_value(); },
      seconds(60)))
      << worker.stderrText();
  EXPECT_EQ(worker.waitExit(milliseconds(0)), 0);
  EXPECT_NE(worker.stderrText().find("installed -- new copy launching, this process exiting"), std::string::npos)
      << worker.stderrText();

  EXPECT_EQ(readFile(places.exe), readFile(downloaded));
  EXPECT_EQ(fs::status(places.exe).permissions(), fs::perms(0755));
  const std::string exec = "\nExec=\"" + places.exe + "\"\n";
  EXPECT_NE(readFile(places.autostartEntry).find(exec), std::string::npos) << readFile(places.autostartEntry);
  EXPECT_NE(readFile(places.menuEntry).find(exec), std::string::npos) << readFile(places.menuEntry);

  // The installed copy has the display too; a question would hold it before
  // its start line.
  std::optional<pid_t> installed;
  // Started detached by the worker: this test ends it, whatever happens.
  std::unique_ptr<void, std::function<void(void*)>> stopInstalled(&installed, [&](void*) {
    if (installed) ::kill(*installed, SIGTERM);
  });
  ASSERT_TRUE(eventually([&] { return (installed = processRunning(places.exe)).has_value(); }, seconds(30)));
  const auto startLines = [&] {
    const std::string log = home.logText();
    size_t n = 0;
    for (size_t at = log.find(kStarted); at != std::string::npos; at = log.find(kStarted, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return startLines() == 1; }, seconds(30))) << home.logText();
  ::kill(*installed, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !processRunning(places.exe); }, seconds(10)));
  installed.reset();
}

// A home reached through a link (/home on another disk): the desktop starts
// the copy by the linked name, the kernel names it by the real one. It is
// still the installed copy, and a question would hold it before its start
// line.
TEST(WorkerInstall, theInstalledCopyInAHomeReachedThroughALinkDoesNotAsk) {
  TempHome home;
  Places places(home);
  installCopy(places);
  const std::string linkedHome = home.root() + "/linked-home";
  fs::create_directory_symlink(home.root() + "/home", linkedHome);
  XDisplay display;
  std::map<std::string, std::string> env{{"DISPLAY", display.name()}, {"HOME", linkedHome}};
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home.root() + "/no-bus";
  WorkerProcess worker(home, {}, env, linkedHome + "/.local/share/Quillmark/quillmark-worker");
  ASSERT_TRUE(eventually([&] { return home.logText().find(kStarted) != std::string::npos; }, seconds(30)))
      << worker.stderrText();
  EXPECT_EQ(home.logText().find("installed -- new copy launching"), std::string::npos);
  stop(worker);
}

class IgnoredSwitch : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(IgnoredSwitch, startsTheWorkerNormally) {
  TempHome home;
  WorkerProcess worker(home, GetParam());
  ASSERT_TRUE(eventually([&] { return home.logText().find(kStarted) != std::string::npos; }, seconds(30)))
      << worker.stderrText();
  stop(worker);
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredSwitch,
                         ::testing::Values(std::vector<std::string>{"--Uninstall"},
                                           std::vector<std::string>{"--start", "--uninstall"}));

}  // namespace
}  // namespace qm::e2e
