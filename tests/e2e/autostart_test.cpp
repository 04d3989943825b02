#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "worker_process.h"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct Switches {
  explicit Switches(const TempHome& home)
      : entry(home.root() + "/home/.config/autostart/quillmark-worker.desktop"),
        unit(home.root() + "/home/.config/systemd/user/quillmark-worker.service"),
        link(home.root() + "/home/.config/systemd/user/default.target.wants/quillmark-worker.service") {}
  std::string entry, unit, link;
};

bool there(const std::string& path) { return fs::exists(path) || fs::is_symlink(path); }

// The worker as on a print box that systemd runs: in a mount namespace of
// its own whose /run/systemd/system exists. Empty when this machine cannot
// make one (no right to mount, or no /run/systemd to mount over).
constexpr const char* kBox = "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system";

std::vector<std::string> onASystemdBox(std::vector<std::string> args) {
  static const bool possible =
      fs::is_directory("/run/systemd") &&
      std::system(("unshare --mount --propagation private /bin/sh -c '" + std::string(kBox) + "' >/dev/null 2>&1")
                      .c_str()) == 0;
  if (!possible) return {};
  std::vector<std::string> argv{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                std::string(kBox) + " && exec \"$0\" \"$@\"", QM_WORKER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const TempHome& home, const std::vector<std::string>& args, bool systemdBox) {
  const std::vector<std::string> boxed = systemdBox ? onASystemdBox(args) : args;
  WorkerProcess worker(home, boxed, {}, systemdBox ? "/usr/bin/unshare" : QM_WORKER_BINARY);
  auto status = worker.waitExit(seconds(30));
  std::string out = worker.stdoutText();
  (void)std::remove((home.root() + "/stdout").c_str());
  return {status.value_or(-1), out, worker.stderrText()};
}

class AutostartSwitch : public ::testing::TestWithParam<bool> {};

// Prints the state read back and exits, without the instance lock (a worker
// holds it all along) or the agent: no start line of its own.
TEST_P(AutostartSwitch, setsTheSwitchPrintsItAndExits) {
  const bool systemdBox = GetParam();
  if (systemdBox && onASystemdBox({}).empty()) GTEST_SKIP() << "no private mount namespace here";
  TempHome home;
  Switches paths(home);
  WorkerProcess running(home);
  ASSERT_TRUE(eventually([&] { return home.logText().find("Quillmark Worker ") != std::string::npos; }, seconds(30)))
      << running.stderrText();
  const std::string before = home.logText();

  Outcome on = run(home, {"--autostart", "on"}, systemdBox);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "autostart: on\n") << on.err;
  EXPECT_EQ(there(paths.unit) && there(paths.link), systemdBox);
  EXPECT_EQ(there(paths.entry), !systemdBox);
  const std::string logged = home.logText().substr(before.size());
  EXPECT_EQ(logged.find("Quillmark Worker "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("already running"), std::string::npos) << logged;
  if (systemdBox) {
    EXPECT_EQ(fs::read_symlink(paths.link), paths.unit);
    // Nobody lingers on a machine without the folder that says who does.
    if (!fs::exists("/var/lib/systemd/linger")) {
      EXPECT_NE(logged.find("run: loginctl enable-linger "), std::string::npos) << logged;
    }
  }

  Outcome off = run(home, {"--autostart", "off"}, systemdBox);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "autostart: off\n") << off.err;
  for (const std::string& path : {paths.unit, paths.link, paths.entry}) EXPECT_FALSE(there(path)) << path;
  running.terminate();
  EXPECT_TRUE(running.waitExit(seconds(10)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Sessions, AutostartSwitch, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "systemdBox" : "noSystemd"; });

TEST(AutostartSwitch, aMissingOrOtherValueIsAUsageError) {
  TempHome home;
  Switches paths(home);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--autostart"}, {"--autostart", "yes"}, {"--autostart", "on", "extra"}}) {
    Outcome bad = run(home, args, false);
    EXPECT_EQ(bad.status, 2) << args.size();
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("usage: quillmark-worker --autostart on|off\n"), std::string::npos) << bad.err;
  }
  EXPECT_FALSE(there(paths.entry));
}

// On a box, the uninstall takes the unit and its link away at once.
TEST(AutostartSwitch, uninstallRemovesTheUnit) {
  if (onASystemdBox({}).empty()) GTEST_SKIP() << "no private mount namespace here";
  TempHome home;
  Switches paths(home);
  ASSERT_EQ(run(home, {"--autostart", "on"}, true).status, 0);
  ASSERT_TRUE(there(paths.link));
  Outcome removed = run(home, {"--uninstall"}, true);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(there(paths.unit));
  EXPECT_FALSE(there(paths.link));
}

}  // namespace
}  // namespace qm::e2e
