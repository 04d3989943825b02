#include "selfupdate/release_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.h"

namespace qm::selfupdate {
namespace {

namespace fs = std::filesystem;

// Whatever is at the download's place beforehand, the download is a new file
// of the owner's alone, and nothing is ever written through a link.
TEST(ReleaseFile, isMadeAnewForTheOwnerAloneWhateverWasThere) {
  const struct NoUmask {
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
  } noUmask;
  const struct {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& theirs)> plant;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a runnable leftover", [](const fs::path& at, const fs::path&) {
         ASSERT_TRUE(files::writeAll(at, "half of an earlier download", 0755));
       }},
      {"a link to another file", [](const fs::path& at, const fs::path& theirs) { fs::create_symlink(theirs, at); }},
      {"a link to nothing", [](const fs::path& at, const fs::path& theirs) {
         fs::create_symlink(theirs.parent_path() / "gone", at);
       }},
  };
  std::string dir = (fs::temp_directory_path() / "qm-release-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  const fs::path at = fs::path(dir) / "quillmark-worker.update";
  const fs::path theirs = fs::path(dir) / "theirs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(files::writeAll(theirs, "not to be overwritten", 0644));
    c.plant(at, theirs);

    auto file = ReleaseFile::create(at);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE((*file)->write("the release"));
    (*file)->close();

    EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(at).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files::readAll(at).value_or(""), "the release");
    EXPECT_EQ(files::readAll(theirs).value_or(""), "not to be overwritten");
    fs::remove(at);
  }
}

}  // namespace
}  // namespace qm::selfupdate
