#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/tray_files.h"
#include "env_home.h"
#include "trayui/tray_gtk.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::writeText;

// What is at the icon's place before the tray looks, and what it must do.
enum class Expect { Written, Kept, Refused, Fails };
struct IconCase {
  const char* name;
  std::function<void(const fs::path& icon, const fs::path& elsewhere)> plant;
  Expect expect;
  bool needsRoot = false;  // to plant a file of another user's
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

struct Seen {
  fs::file_type type;
  ino_t inode;
  std::string text;
};

Seen seen(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {fs::file_type::not_found, 0, ""};
  const auto type = fs::symlink_status(path).type();
  return {type, st.st_ino, type == fs::file_type::regular ? readText(path) : ""};
}

class IconFile : public ::testing::TestWithParam<IconCase> {};

// The icon's place may be in the shared temporary directory: a file found
// there is used only when it is this user's own with the icon's bytes, and
// nothing found there is ever written through.
TEST_P(IconFile, isUsedOnlyWhenItIsThisUsersOwnIcon) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  TempDir tmp;
  const auto icon = tmp.path() / "shared" / kIconName;
  const auto elsewhere = tmp.path() / "other" / "theirs";
  fs::create_directories(elsewhere.parent_path());
  writeText(elsewhere, "not to be overwritten");
  if (GetParam().expect != Expect::Fails) fs::create_directories(icon.parent_path());
  GetParam().plant(icon, elsewhere);
  const Seen before = seen(icon);

  const auto result = trayui::tray::ensureIconFile(icon.string(), embeddedIcon());

  const Seen after = seen(icon);
  switch (GetParam().expect) {
    case Expect::Written: {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, icon.string());
      EXPECT_EQ(after.type, fs::file_type::regular);
      EXPECT_EQ(after.text, embeddedIcon());
      struct stat st{};
      ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644U);
      EXPECT_EQ(st.st_uid, ::geteuid());
      break;
    }
    case Expect::Kept:
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, icon.string());
      EXPECT_EQ(after.inode, before.inode);
      EXPECT_EQ(after.text, embeddedIcon());
      break;
    case Expect::Refused:
      EXPECT_FALSE(result);
      EXPECT_EQ(after.type, before.type);
      EXPECT_EQ(after.inode, before.inode);
      EXPECT_EQ(after.text, before.text);
      break;
    case Expect::Fails:
      EXPECT_FALSE(result);
      break;
  }
  EXPECT_EQ(readText(elsewhere), "not to be overwritten");
  // Nothing else is left beside it.
  if (GetParam().expect != Expect::Fails) {
    EXPECT_EQ(std::distance(fs::directory_iterator(icon.parent_path()), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tray, IconFile,
    ::testing::Values(
        IconCase{"nothingThere", [](const fs::path&, const fs::path&) {}, Expect::Written},
        IconCase{"ourIconAlready", [](const fs::path& icon, const fs::path&) { writeText(icon, embeddedIcon()); },
                 Expect::Kept},
        IconCase{"ourFileWithOtherBytes",
                 [](const fs::path& icon, const fs::path&) { writeText(icon, "an older build's icon"); },
                 Expect::Written},
        IconCase{"anotherUsersIcon",
                 [](const fs::path& icon, const fs::path&) {
                   writeText(icon, embeddedIcon());
                   ASSERT_EQ(::chown(icon.c_str(), 65534, 65534), 0);
                 },
                 Expect::Refused, true},
        IconCase{"anotherUsersFileWithOtherBytes",
                 [](const fs::path& icon, const fs::path&) {
                   writeText(icon, "someone else's icon");
                   ASSERT_EQ(::chown(icon.c_str(), 65534, 65534), 0);
                 },
                 Expect::Refused, true},
        IconCase{"aLinkToOurIcon",
                 [](const fs::path& icon, const fs::path& elsewhere) {
                   writeText(elsewhere.parent_path() / "copy.ico", embeddedIcon());
                   fs::create_symlink(elsewhere.parent_path() / "copy.ico", icon);
                 },
                 Expect::Refused},
        IconCase{"aLinkToAnotherFile",
                 [](const fs::path& icon, const fs::path& elsewhere) { fs::create_symlink(elsewhere, icon); },
                 Expect::Refused},
        IconCase{"aLinkToNothing",
                 [](const fs::path& icon, const fs::path& elsewhere) {
                   fs::create_symlink(elsewhere.parent_path() / "gone", icon);
                 },
                 Expect::Refused},
        IconCase{"aPipe", [](const fs::path& icon, const fs::path&) { ASSERT_EQ(::mkfifo(icon.c_str(), 0644), 0); },
                 Expect::Refused},
        IconCase{"aFolder", [](const fs::path& icon, const fs::path&) { fs::create_directory(icon); },
                 Expect::Refused},
        IconCase{"noDirectory", [](const fs::path&, const fs::path&) {}, Expect::Fails}),
    [](const auto& param) { return std::string(param.param.name); });

struct DecodeCase {
  const char* name;
  std::function<std::string(const std::string& icon)> bytes;
  int size;  // 0: nothing decodes
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class IconImage : public ::testing::TestWithParam<DecodeCase> {};

// The icon file may be anyone's: what cannot be read gives no image, and
// never a read past its end.
TEST_P(IconImage, decodesWhatItCanAndNothingElse) {
  GdkPixbuf* image = trayui::tray::decodeIcon(GetParam().bytes(embeddedIcon()));
  if (GetParam().size == 0) {
    EXPECT_EQ(image, nullptr);
    if (image) g_object_unref(image);
    return;
  }
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), GetParam().size);
  EXPECT_EQ(gdk_pixbuf_get_height(image), GetParam().size);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  g_object_unref(image);
}

// Sets a little-endian 32-bit field of the first directory entry.
std::string withEntryField(std::string icon, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) icon[6 + offset + i] = static_cast<char>(value >> (8 * i) & 0xff);
  return icon;
}

INSTANTIATE_TEST_SUITE_P(
    Tray, IconImage,
    ::testing::Values(DecodeCase{"theEmbeddedIcon", [](const std::string& icon) { return icon; }, 32},
                      DecodeCase{"itsImageAlone", [](const std::string& icon) { return icon.substr(22); }, 32},
                      DecodeCase{"cutShort", [](const std::string& icon) { return icon.substr(0, 100); }, 0},
                      DecodeCase{"anEntryBeyondTheEnd",
                                 [](const std::string& icon) { return withEntryField(icon, 12, 0xfffffff0U); }, 0},
                      DecodeCase{"anEntryLongerThanTheFile",
                                 [](const std::string& icon) {
                                   return withEntryField(icon, 8, static_cast<std::uint32_t>(icon.size()));
                                 },
                                 0},
                      DecodeCase{"aDirectoryRunningPastTheEnd",
                                 [](const std::string& icon) {
                                   std::string changed = icon;
                                   changed[4] = static_cast<char>(200);
                                   return changed;
                                 },
                                 0},
                      DecodeCase{"noImageAtAll", [](const std::string&) { return std::string("not an icon"); }, 0}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm::test
