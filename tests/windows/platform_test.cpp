#include <gtest/gtest.h>

#include "base/host_name.h"
#include "config/config.h"
#include "test_paths.h"

namespace qm {
namespace {

using wintest::ScopedEnv;
using wintest::TempFolder;

TEST(WindowsFiles, namesOutsideAsciiGoThroughEveryFileCall) {
  TempFolder folder;
  const std::string nested = files::join(folder.path(), "Étiquettes\\2026");
  ASSERT_TRUE(files::makeDirs(nested, 0700));
  EXPECT_TRUE(files::isDirectory(nested));

  const std::string path = files::join(nested, "Order 1001 – Müller.pdf");
  ASSERT_TRUE(files::replaceWhole(path, "%PDF-1.7 first", 0600));
  EXPECT_EQ(files::readAll(path).value_or(""), "%PDF-1.7 first");
  EXPECT_EQ(files::readPrefix(path, 8).value_or(""), "%PDF-1.7");
  EXPECT_EQ(files::regularFileSize(path), 14u);
  EXPECT_FALSE(files::regularFileSize(nested).has_value());

  // A new copy never lands on a name that is taken.
  auto again = files::createNew(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(files::readAll(path).value_or(""), "%PDF-1.7 first");

  const std::string moved = files::join(nested, "Ärger.pdf");
  ASSERT_TRUE(files::rename(path, moved));
  EXPECT_TRUE(files::isAbsent(path));
  EXPECT_TRUE(files::exists(moved));
  ASSERT_TRUE(files::remove(moved));
  auto gone = files::readAll(moved);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound()) << gone.error().text();
}

TEST(WindowsFiles, theLogAppendsToAFileWithAWideName) {
  TempFolder folder;
  const std::string path = files::join(folder.path(), "wörker.log");
  for (const char* line : {"one\n", "two\n"}) {
    const int fd = files::openForAppend(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::_write(fd, line, 4), 4);
    ::_close(fd);
  }
  EXPECT_EQ(files::readAll(path).value_or(""), "one\ntwo\n");
}

TEST(WindowsDataDirectory, comesFromAppDataAndSaysSoWhenItIsUnset) {
  TempFolder folder;
  {
    ScopedEnv appData("APPDATA", folder.path());
    auto dir = config::Dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, folder.path() + "\\Quillmark");
    EXPECT_TRUE(files::isDirectory(*dir));
    EXPECT_EQ(config::Path().value_or(""), folder.path() + "\\Quillmark\\config.json");
  }
  ScopedEnv unset("APPDATA", std::nullopt);
  auto dir = config::Dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "APPDATA environment variable not set");
}

TEST(WindowsHostName, thePcIsNamedByItsHostName) {
  auto name = hostName();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace qm
