#include "autostart/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "autostart/desktop_entry.h"
#include "base/process.h"
#include "env_home.h"

namespace qm::autostart {
namespace {

using testing_support::readText;
using testing_support::TempHome;
using testing_support::writeText;

struct ExecCase {
  const char* name;
  std::string path;
  std::string value;  // as written in the file
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecValue : public ::testing::TestWithParam<ExecCase> {};

// What a desktop's launcher makes of the value: GLib undoes the string
// escapes, then splits the command line as a shell would.
std::string launchedProgram(const std::string& value) {
  std::string entry = "[Desktop Entry]\nExec=" + value + "\n";
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  std::string line = exec ? exec : "";
  g_free(exec);
  g_key_file_free(file);
  // "%%" is the field code for a literal percent sign.
  for (size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
  gint argc = 0;
  gchar** argv = nullptr;
  std::string program;
  if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
    EXPECT_EQ(argc, 1) << line;
    program = argv[0];
    g_strfreev(argv);
  }
  return program;
}

TEST_P(ExecValue, quotesThePathSoThatTheLauncherGetsItBack) {
  const ExecCase& c = GetParam();
  EXPECT_EQ(desktop_entry::execValue(c.path), c.value);
  EXPECT_EQ(launchedProgram(desktop_entry::execValue(c.path)), c.path);
  EXPECT_EQ(desktop_entry::execProgram(c.value), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecValue,
    ::testing::Values(
        ExecCase{"plain", "/opt/q/quillmark-worker", R"("/opt/q/quillmark-worker")"},
        ExecCase{"space", "/home/ann lee/w", R"("/home/ann lee/w")"},
        ExecCase{"singleQuote", "/home/o'brien/w", R"("/home/o'brien/w")"},
        ExecCase{"doubleQuote", "/x/\"q\"/w", R"("/x/\\"q\\"/w")"},
        ExecCase{"dollar", "/x/$HOME/w", R"("/x/\\$HOME/w")"},
        ExecCase{"backtick", "/x/`id`/w", R"("/x/\\`id\\`/w")"},
        // Four: one pair for the quoting, doubled again by the string escapes.
        ExecCase{"backslash", "/x/a\\b", R"("/x/a\\\\b")"},
        ExecCase{"percent", "/x/100%/w", R"("/x/100%%/w")"},
        ExecCase{"newline", "/x/a\nb", R"("/x/a\nb")"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DesktopEntry, readsValuesOfTheMainGroupOnly) {
  const std::string text =
      "# comment\n[Desktop Entry]\nName=Quillmark Worker\nExec = \"/a b\"\n[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(desktop_entry::rawValue(text, "Exec"), "\"/a b\"");
  EXPECT_EQ(desktop_entry::rawValue(text, "Hidden"), "");
  EXPECT_EQ(desktop_entry::rawValue(text, "Icon"), "");
  EXPECT_EQ(desktop_entry::stringValue(" lead\tin\\"), "\\slead\\tin\\\\");
}

TEST(DesktopEntry, takesBackOnlyOneQuotedProgramAsWritten) {
  for (const char* value : {"/opt/q/w", "\"/opt/q/w\" --start", "\"/opt/q/w", "\"\"\"", "\"/x/$HOME\"",
                            "\"/x/\\\\a\"", "\"/x/100%\"", "\"/x/%f\"", "'/opt/q/w'", ""}) {
    EXPECT_EQ(desktop_entry::execProgram(value), std::nullopt) << value;
  }
  EXPECT_EQ(desktop_entry::execProgram("\"/home/ann\\slee/w\""), "/home/ann lee/w");
}

class AutostartTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(AutostartTest, entryFollowsTheConfigHomeAndIgnoresARelativeOne) {
  EXPECT_EQ(EntryPath(), home_.autostartEntry().string());
  TempHome::set("XDG_CONFIG_HOME", (home_.root() / "cfg").string());
  EXPECT_EQ(EntryPath(), (home_.root() / "cfg/autostart/quillmark-worker.desktop").string());
  TempHome::set("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(EntryPath(), home_.autostartEntry().string());
  TempHome::set("XDG_CONFIG_HOME", "");
  TempHome::set("HOME", "");
  EXPECT_FALSE(EntryPath());
  EXPECT_EQ(Enable().error().text(), "write autostart entry: HOME environment variable not set");
}

TEST_F(AutostartTest, togglesTheEntryForTheRunningExecutable) {
  // No folder at all: off, and switching off is no failure.
  EXPECT_EQ(IsEnabled(), false);
  EXPECT_TRUE(Disable());

  ASSERT_TRUE(Enable());
  auto exe = process::executablePath();
  ASSERT_TRUE(exe);
  const std::string text = readText(home_.autostartEntry());
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillmark Worker\nComment=Quillmark Worker\n"
            "Exec=\"" + *exe + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat st{};
  ASSERT_EQ(::stat(home_.autostartEntry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(home_.autostartEntry().string() + ".tmp"));
  EXPECT_EQ(IsEnabled(), true);

  ASSERT_TRUE(Disable());
  EXPECT_FALSE(std::filesystem::exists(home_.autostartEntry()));
  EXPECT_EQ(IsEnabled(), false);
  EXPECT_TRUE(Disable());
}

struct EntryCase {
  const char* name;
  std::string exec;  // "" : the running executable, quoted
  std::string extra;
  bool enabled;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ExistingEntry : public AutostartTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(ExistingEntry, isOnOnlyForThisExecutableQuoted) {
  const EntryCase& c = GetParam();
  auto exe = process::executablePath();
  ASSERT_TRUE(exe);
  // "linked": this executable through a link to its folder, as an entry
  // written under a home reached through a link names it.
  const auto linkedFolder = home_.root() / "linked-bin";
  std::filesystem::create_directory_symlink(std::filesystem::path(*exe).parent_path(), linkedFolder);
  const std::string linked = (linkedFolder / std::filesystem::path(*exe).filename()).string();
  std::string exec = c.exec.empty()        ? "\"" + *exe + "\""
                     : c.exec == "bare"    ? *exe
                     : c.exec == "linked"  ? desktop_entry::execValue(linked)
                                           : c.exec;
  writeText(home_.autostartEntry(), "[Desktop Entry]\nType=Application\nExec=" + exec + "\n" + c.extra);
  EXPECT_EQ(IsEnabled(), c.enabled);

  // Switching on replaces whatever was there with this executable.
  ASSERT_TRUE(Enable());
  EXPECT_EQ(IsEnabled(), true);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingEntry,
                         ::testing::Values(EntryCase{"same", "", "", true},
                                           EntryCase{"throughALink", "linked", "", true},
                                           EntryCase{"unquoted", "bare", "", false},
                                           EntryCase{"otherProgram", "\"/opt/other/quillmark-worker\"", "", false},
                                           EntryCase{"hiddenByTheDesktop", "", "Hidden=true\n", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(AutostartTest, anUnreadableEntryIsAnError) {
  std::filesystem::create_directories(home_.autostartEntry());
  auto enabled = IsEnabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text().rfind("read autostart entry: ", 0), 0u) << enabled.error().text();
  auto disabled = Disable();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text().rfind("delete autostart entry: ", 0), 0u) << disabled.error().text();
}

}  // namespace
}  // namespace qm::autostart
