#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "autostart/desktop_entry.h"
#include "base/process.h"
#include "env_home.h"
#include "installer/installer.h"
#include "installer/menu_icon.h"

extern char** environ;

namespace qm::installer {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempHome;
using testing_support::writeText;

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Stands in for the worker's executable: when started, it writes where it
// runs from and in which folder.
constexpr const char* kProgram = "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$PWD\" > \"$QM_TEST_STARTED\"\n";

// A home whose path holds what a shell would otherwise act on.
constexpr const char* kNastyLeaf = "ann's \"home\" $HOME `touch pwned` $(touch pwned) ; rm -rf x &";

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : home_(kNastyLeaf) {
    program_ = home_.root() / "Downloads" / "quillmark-worker";
    writeText(program_, kProgram);
    fs::permissions(program_, fs::perms(0700));
    started_ = home_.root() / "started";
    ::setenv("QM_TEST_STARTED", started_.c_str(), 1);
  }
  ~InstallTest() override { ::unsetenv("QM_TEST_STARTED"); }

  fs::path installed() const { return home_.installDir() / "quillmark-worker"; }
  std::string installedExec() const { return desktop_entry::execValue(installed().string()); }

  TempHome home_;
  fs::path program_, started_;
};

TEST_F(InstallTest, copiesTurnsOnAutostartAddsTheMenuEntryAndStartsTheCopy) {
  ASSERT_TRUE(Install(program_.string()));

  EXPECT_EQ(readText(installed()), kProgram);
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_FALSE(fs::exists(installed().string() + ".tmp"));
  const std::string exec = installedExec();
  EXPECT_EQ(desktop_entry::rawValue(readText(home_.autostartEntry()), "Exec"), exec);
  const std::string menu = readText(home_.menuEntry());
  EXPECT_EQ(desktop_entry::rawValue(menu, "Exec"), exec);
  EXPECT_EQ(desktop_entry::rawValue(menu, "Path"), desktop_entry::stringValue(home_.installDir().string()));
  EXPECT_EQ(desktop_entry::rawValue(menu, "Name"), "Quillmark Worker");
  EXPECT_EQ(desktop_entry::rawValue(menu, "Icon"), "quillmark-worker");
  EXPECT_EQ(modeOf(home_.menuEntry()), 0644u);
  // The theme's folder matches the picture's own size.
  const std::string icon = readText(home_.menuIcon());
  ASSERT_EQ(pngSize(icon), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
  EXPECT_EQ(menuIconPath(), home_.menuIcon().string());
  EXPECT_EQ(modeOf(home_.menuIcon()), 0644u);

  ASSERT_TRUE(eventually([&] { return readText(started_).ends_with("\n"); }));
  EXPECT_EQ(readText(started_), installed().string() + "\n" + home_.installDir().string() + "\n");
}

TEST_F(InstallTest, anInstallDirectoryThatCannotBeMadeStopsEverything) {
  writeText(home_.installDir(), "a file where the folder belongs");
  auto installed = Install(program_.string());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text().rfind("create install dir: mkdir ", 0), 0u) << installed.error().text();
  EXPECT_FALSE(fs::exists(home_.autostartEntry()));
  EXPECT_FALSE(fs::exists(home_.menuEntry()));
}

TEST_F(InstallTest, aFailedCopyLeavesNoPartialFile) {
  auto installed = Install((home_.root() / "gone").string());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text().rfind("copy exe to install dir: open ", 0), 0u) << installed.error().text();
  EXPECT_TRUE(fs::is_empty(home_.installDir()));
  EXPECT_FALSE(fs::exists(home_.autostartEntry()));
}

TEST_F(InstallTest, copyReplacesTheTargetWhole) {
  fs::create_directories(home_.installDir());
  writeText(installed(), "an older, longer executable than the new one");
  ASSERT_TRUE(copyFile(program_.string(), installed().string()));
  EXPECT_EQ(readText(installed()), kProgram);
  EXPECT_EQ(modeOf(installed()), 0755u);
  // Into a folder that is not there: the error, and no temporary file.
  auto failed = copyFile(program_.string(), (home_.root() / "nowhere" / "x").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().isNotFound()) << failed.error().text();
}

TEST_F(InstallTest, aRunningInstalledCopyIsNotReplaced) {
  fs::create_directories(home_.installDir());
  fs::copy_file("/bin/sleep", installed());
  const std::string before = readText(installed());
  // glibc's posix_spawn returns once the child has executed the file.
  pid_t pid = -1;
  std::string path = installed().string(), seconds = "30";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

  auto copied = copyFile(program_.string(), installed().string());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "replace " + installed().string() + ": Text file busy");
  EXPECT_EQ(readText(installed()), before);
  EXPECT_FALSE(fs::exists(installed().string() + ".tmp"));
  // Once it has ended the copy goes through.
  EXPECT_TRUE(copyFile(program_.string(), installed().string()));
}

TEST_F(InstallTest, anExistingMenuEntryIsNeverRewritten) {
  writeText(home_.menuEntry(), "");
  ASSERT_TRUE(EnsureShortcut());
  EXPECT_EQ(readText(home_.menuEntry()), "");
  EXPECT_TRUE(pngSize(readText(home_.menuIcon()))) << "the icon is put in place all the same";
  fs::remove(home_.menuEntry());
  ASSERT_TRUE(EnsureShortcut());
  EXPECT_EQ(desktop_entry::rawValue(readText(home_.menuEntry()), "Exec"), installedExec());
}

// The worker's folders, filled as a running installed worker keeps them,
// with neighbours that must survive the removal.
void populate(const TempHome& home) {
  writeText(home.installDir() / "quillmark-worker", "exe");
  writeText(home.installDir() / "quillmark-worker.old", "old");
  writeText(home.dataDir() / "config.json", "{}");
  writeText(home.dataDir() / "webview2" / "cookies", "c");
  writeText(home.icon(), "ico");
  writeText(home.trayImage(), "png");
  writeText(home.menuEntry(), "[Desktop Entry]\n");
  writeText(home.menuIcon(), "png");
  writeText(home.home() / ".local/share/icons/hicolor/32x32/apps/other.png", "keep");
  writeText(home.autostartEntry(), "[Desktop Entry]\n");
  writeText(home.unitFile(), "[Service]\n");
  fs::create_directories(home.unitLink().parent_path());
  fs::create_symlink(home.unitFile(), home.unitLink());
  writeText(home.home() / ".config/systemd/user/other.service", "keep");
  writeText(home.home() / ".local/share/Quillmark-notes", "keep");
  writeText(home.home() / ".config/Quillmark2/keep", "keep");
  writeText(home.root() / "run/quillmark-worker-icon.ico.keep", "keep");
  writeText(home.sealingKeyFile(), std::string(32, 'k'));
  writeText(home.home() / ".local/state/other-app/keep", "keep");
  writeText(home.home() / ".local/share/applications/other.desktop", "keep");
}

TEST_F(InstallTest, uninstallRemovesEveryInstalledItemAndNothingElse) {
  populate(home_);
  // The clean-up shell runs from here: anything it executed by mistake
  // would leave "pwned" behind.
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.root());

  ASSERT_TRUE(Uninstall());
  for (const fs::path& off : {home_.autostartEntry(), home_.unitFile(), home_.unitLink()}) {
    EXPECT_FALSE(fs::exists(off) || fs::is_symlink(off)) << off << ": autostart goes off at once";
  }
  // The menu entry is the last item the shell removes.
  EXPECT_TRUE(eventually([&] { return !fs::exists(home_.menuEntry()); }));
  fs::current_path(cwd);

  for (const fs::path& gone : {home_.installDir(), home_.dataDir(), home_.icon(), home_.trayImage(),
                               home_.menuIcon(), home_.sealingKeyFile().parent_path()}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& kept : {home_.home() / ".local/share/Quillmark-notes", home_.home() / ".config/Quillmark2/keep",
                               home_.root() / "run/quillmark-worker-icon.ico.keep",
                               home_.home() / ".local/state/other-app/keep",
                               home_.home() / ".local/share/applications/other.desktop",
                               home_.home() / ".local/share/icons/hicolor/32x32/apps/other.png",
                               home_.home() / ".config/systemd/user/other.service"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(home_.root() / "pwned"));
  EXPECT_FALSE(fs::exists(home_.home() / "pwned"));
}

TEST_F(InstallTest, theMenuIconIsReplacedWholeAndNeverWrittenThroughALink) {
  const fs::path elsewhere = home_.root() / "elsewhere.png";
  writeText(elsewhere, "not ours");
  fs::create_directories(home_.menuIcon().parent_path());
  fs::create_symlink(elsewhere, home_.menuIcon());
  ASSERT_TRUE(EnsureShortcut());
  EXPECT_EQ(readText(elsewhere), "not ours");
  EXPECT_FALSE(fs::is_symlink(home_.menuIcon()));
  const std::string icon = readText(home_.menuIcon());
  EXPECT_TRUE(pngSize(icon));
  // A pipe in its place is replaced without being opened.
  fs::remove(home_.menuIcon());
  ASSERT_EQ(::mkfifo(home_.menuIcon().c_str(), 0600), 0);
  ASSERT_TRUE(EnsureShortcut());
  EXPECT_EQ(readText(home_.menuIcon()), icon);

  EXPECT_EQ(pngSize("\x89PNG\r\n\x1a\n"), std::nullopt);
  EXPECT_EQ(pngSize("GIF89a" + std::string(30, '\0')), std::nullopt);
}

TEST_F(InstallTest, cleanupPausesFirstAndSkipsAMissingInstallDirectory) {
  auto dir = InstallDir();
  ASSERT_TRUE(dir);
  auto commands = cleanupCommands(*dir);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], "sleep 2");
  EXPECT_EQ(commands[1], "rm -rf -- " + shellQuote(home_.dataDir().string()));
  EXPECT_EQ(commands[2], "rm -f -- " + shellQuote(home_.icon().string()) + " " + shellQuote(home_.trayImage().string()) +
                            " " + shellQuote(home_.menuIcon().string()));
  EXPECT_EQ(commands[3], "rm -f -- " + shellQuote(home_.menuEntry().string()));
  EXPECT_EQ(cleanupLine({"a", "b"}), "a; b");

  fs::create_directories(*dir);
  commands = cleanupCommands(*dir);
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[1], "rm -rf -- " + shellQuote(*dir));
}

TEST_F(InstallTest, uninstallWithoutAHomeDeletesNothing) {
  populate(home_);
  TempHome::set("HOME", "");
  auto removed = Uninstall();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "resolve $XDG_DATA_HOME: HOME environment variable not set");
  EXPECT_TRUE(fs::exists(home_.installDir()));
}

struct QuoteCase {
  const char* name;
  std::string text;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, theShellGetsTheTextBackUnchanged) {
  const std::string& text = GetParam().text;
  auto ran = process::run(
      {.argv = {"/bin/sh", "-c", "printf '%s' " + shellQuote(text)}, .capture = process::Capture::StdoutOnly},
      Context{});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success());
  EXPECT_EQ(ran->output, text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellQuote,
    ::testing::Values(QuoteCase{"plain", "/home/ann/.local/share/Quillmark"},
                      QuoteCase{"spaces", "/home/ann lee/my  files"}, QuoteCase{"singleQuotes", "/home/o'brien/''x'"},
                      QuoteCase{"doubleQuotes", "/home/\"ann\"/x"}, QuoteCase{"dollar", "/x/$HOME/${PATH}"},
                      QuoteCase{"backticks", "/x/`touch pwned`"}, QuoteCase{"commandSubstitution", "/x/$(touch pwned)"},
                      QuoteCase{"backslashes", "/x/a\\b\\'c"}, QuoteCase{"operators", "/x/a;b&c|d>e<f*?[g]~#!"},
                      QuoteCase{"newline", "/x/a\nb"}, QuoteCase{"leadingDash", "-rf"}, QuoteCase{"empty", ""}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm::installer
