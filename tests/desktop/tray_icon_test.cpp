#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
enum class Expect { Written, Unchanged, Fails };
struct IconCase {
  const char* name;
  std::function<void(const fs::path& icon, const fs::path& elsewhere)> plant;
  Expect expect;
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class IconFile : public ::testing::TestWithParam<IconCase> {};

// The tray's place in the shared temporary directory may hold anything
// another user put there: it is used, never written through.
TEST_P(IconFile, isWrittenOnlyWhereNothingIs) {
  TempDir tmp;
  const auto icon = tmp.path() / "shared" / kIconName;
  const auto elsewhere = tmp.path() / "other" / "theirs";
  fs::create_directories(elsewhere.parent_path());
  if (GetParam().expect != Expect::Fails) fs::create_directories(icon.parent_path());
  GetParam().plant(icon, elsewhere);
  const bool linked = fs::is_symlink(fs::symlink_status(icon));
  const std::string before = fs::exists(icon) ? readText(icon) : "", theirsBefore = readText(elsewhere);

  const auto result = trayui::tray::ensureIconFile(icon.string(), embeddedIcon());

  switch (GetParam().expect) {
    case Expect::Written: {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, icon.string());
      EXPECT_EQ(readText(icon), embeddedIcon());
      struct stat st{};
      ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644U);
      break;
    }
    case Expect::Unchanged:
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, icon.string());
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(icon)), linked);
      EXPECT_EQ(fs::exists(icon) ? readText(icon) : "", before);
      EXPECT_EQ(readText(elsewhere), theirsBefore);
      break;
    case Expect::Fails:
      EXPECT_FALSE(result);
      break;
  }
  // Nothing else is left beside it.
  if (GetParam().expect != Expect::Fails) {
    EXPECT_EQ(std::distance(fs::directory_iterator(icon.parent_path()), fs::directory_iterator()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tray, IconFile,
    ::testing::Values(
        IconCase{"nothingThere", [](const fs::path&, const fs::path&) {}, Expect::Written},
        IconCase{"aFileWithOtherContent",
                 [](const fs::path& icon, const fs::path&) { writeText(icon, "someone else's icon"); },
                 Expect::Unchanged},
        IconCase{"aLinkToAnotherFile",
                 [](const fs::path& icon, const fs::path& elsewhere) {
                   writeText(elsewhere, "not to be overwritten");
                   fs::create_symlink(elsewhere, icon);
                 },
                 Expect::Unchanged},
        IconCase{"aLinkToNothing",
                 [](const fs::path& icon, const fs::path& elsewhere) { fs::create_symlink(elsewhere, icon); },
                 Expect::Unchanged},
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
