#include <gtest/gtest.h>

#include <filesystem>

#include "env_home.h"
#include "installer/installer.h"

namespace qm::installer {
namespace {

using testing_support::TempHome;

struct CleanCase {
  const char* path;
  const char* cleaned;
};

class CleanPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPath, dropsRedundantSegments) { EXPECT_EQ(cleanPath(GetParam().path), GetParam().cleaned); }

INSTANTIATE_TEST_SUITE_P(Cases, CleanPath,
                         ::testing::Values(CleanCase{"/a/b/c", "/a/b/c"}, CleanCase{"/a//b/./c/", "/a/b/c"},
                                           CleanCase{"/a/b/../c", "/a/c"}, CleanCase{"/../a", "/a"},
                                           CleanCase{"a/../../b", "../b"}, CleanCase{"", "."}, CleanCase{"/", "/"},
                                           CleanCase{"./", "."}));

struct LocationCase {
  const char* name;
  std::string dataHome;
  std::string running;
  bool installed;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class Location : public ::testing::TestWithParam<LocationCase> {};

TEST_P(Location, comparesCleanedPathsIgnoringLetterCase) {
  TempHome home;
  TempHome::set("XDG_DATA_HOME", GetParam().dataHome);
  EXPECT_EQ(isInstalledPath(GetParam().running), GetParam().installed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Location,
    ::testing::Values(
        LocationCase{"same", "/home/ann/.local/share", "/home/ann/.local/share/Quillmark/quillmark-worker", true},
        LocationCase{"otherCase", "/home/ann/.local/share", "/HOME/Ann/.local/share/quillmark/Quillmark-Worker", true},
        LocationCase{"dotSegment", "/home/ann/.local/share", "/home/ann/./.local/share/Quillmark/quillmark-worker",
                     true},
        LocationCase{"dotDotAndSlashes", "/home/ann/.local/share/",
                     "/home/ann/x/..//.local/share/Quillmark/quillmark-worker", true},
        LocationCase{"nonAsciiCase", "/home/Jürgen/.local/share",
                     "/HOME/JÜRGEN/.LOCAL/SHARE/QUILLMARK/QUILLMARK-WORKER", true},
        LocationCase{"kelvinSignFoldsToK", "/home/k/.local/share",
                     "/home/\u212A/.local/share/Quillmark/quillmark-worker", true},
        LocationCase{"downloads", "/home/ann/.local/share", "/home/ann/Downloads/quillmark-worker", false},
        LocationCase{"installDirItself", "/home/ann/.local/share", "/home/ann/.local/share/Quillmark", false},
        LocationCase{"longerName", "/home/ann/.local/share", "/home/ann/.local/share/Quillmark/quillmark-worker2",
                     false},
        LocationCase{"differentBadByte", "/home/\xff/.local/share",
                     "/home/\xfe/.local/share/Quillmark/quillmark-worker", false}),
    [](const auto& param) { return std::string(param.param.name); });

// The kernel names the running copy by its resolved path; HOME may name the
// same folder through a link, or the link itself may be what was run.
TEST(Location, aHomeReachedThroughALinkIsTheSameHome) {
  TempHome home;
  const auto real = home.root() / "real-home";
  const auto link = home.root() / "linked-home";
  std::filesystem::create_directories(real / ".local/share/Quillmark");
  std::filesystem::create_directory_symlink(real, link);
  struct Case {
    const char* name;
    std::filesystem::path home;
    std::filesystem::path running;
    bool installed;
  };
  const Case cases[] = {
      {"linkedHomeRealExe", link, real / ".local/share/Quillmark/quillmark-worker", true},
      {"realHomeLinkedExe", real, link / ".local/share/Quillmark/quillmark-worker", true},
      {"linkedHomeOtherFolder", link, real / ".local/share/Other/quillmark-worker", false},
      {"linkedHomeOtherName", link, real / ".local/share/Quillmark/quillmark-worker.old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome::set("HOME", c.home.string());
    EXPECT_EQ(isInstalledPath(c.running.string()), c.installed);
  }
}

TEST(Location, withoutADataHomeTheHomeDecides) {
  TempHome home;
  EXPECT_TRUE(isInstalledPath((home.home() / ".local/share/Quillmark/quillmark-worker").string()));
  EXPECT_FALSE(IsInstalledLocation()) << "the test binary does not run from the install directory";
  TempHome::set("HOME", "");
  EXPECT_FALSE(isInstalledPath("/.local/share/Quillmark/quillmark-worker"));
}

TEST(Paths, followTheDataHomeAndNeedAHome) {
  TempHome home;
  EXPECT_EQ(InstallDir(), home.installDir().string());
  EXPECT_EQ(exePath(), (home.installDir() / "quillmark-worker").string());
  EXPECT_EQ(ShortcutPath(), home.menuEntry().string());
  TempHome::set("XDG_DATA_HOME", "relative/share");
  EXPECT_EQ(InstallDir(), home.installDir().string());
  TempHome::set("XDG_DATA_HOME", "/srv/share");
  EXPECT_EQ(InstallDir(), "/srv/share/Quillmark");
  EXPECT_EQ(ShortcutPath(), "/srv/share/applications/quillmark-worker.desktop");
  TempHome::set("XDG_DATA_HOME", "");
  TempHome::set("HOME", "");
  EXPECT_EQ(InstallDir().error().text(), "resolve $XDG_DATA_HOME: HOME environment variable not set");
  EXPECT_EQ(exePath().error().text(), "resolve $XDG_DATA_HOME: HOME environment variable not set");
  EXPECT_EQ(ShortcutPath().error().text(), "XDG_DATA_HOME and HOME not set");
}

TEST(Prompt, namesTheInstallDirectoryOrTheProfile) {
  TempHome home;
  TempHome::set("XDG_DATA_HOME", "/srv/share");
  EXPECT_EQ(promptText(),
            "Install Quillmark Worker so it runs automatically every time this PC starts?\n\n"
            "Yes installs it to /srv/share/Quillmark and turns on startup (you can turn it off later in Settings).\n"
            "No runs it this one time only, without installing.");
  TempHome::set("XDG_DATA_HOME", "");
  TempHome::set("HOME", "");
  EXPECT_NE(promptText().find("Yes installs it to your user profile and turns on startup"), std::string::npos);
}

TEST(Prompt, withoutADisplayTheAnswerIsNo) {
  TempHome home;  // no DISPLAY, no WAYLAND_DISPLAY
  EXPECT_FALSE(PromptInstall());
}

}  // namespace
}  // namespace qm::installer
