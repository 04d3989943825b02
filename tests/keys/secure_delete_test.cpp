/*
 * Checks SecureDelete on missing paths, files, symlinks and directories, through what is left on
 * disk. Each test works in a directory of its own, made before and removed after it. Where the
 * contents or times of a deleted file matter, a second hard link keeps the inode reachable under
 * another name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "keys/keys.h"
#include "keys_test_support.h"

namespace qm::keys {
namespace {

namespace fs = std::filesystem;

class SecureDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // The test's name makes the directory unique, so tests running side by side under one home do
  // not collide.
  const std::string dir_ =
      test::testHome() + "/delete-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SecureDeleteTest, MissingPathIsSuccess) { EXPECT_TRUE(SecureDelete(at("missing"))); }

TEST_F(SecureDeleteTest, OverwritesEveryByteOnceThenDeletes) {
  // A second link to the file keeps its contents visible after the delete.
  for (std::size_t size : {std::size_t{10}, std::size_t{(1 << 20) + 5}}) {
    SCOPED_TRACE(size);
    test::writeFile(at("doc.pdf"), std::string(size, '\0'));
    ASSERT_EQ(::link(at("doc.pdf").c_str(), at("kept").c_str()), 0);

    ASSERT_TRUE(SecureDelete(at("doc.pdf")));
    EXPECT_FALSE(fs::exists(at("doc.pdf")));
    const std::string after = test::readFile(at("kept"));
    ASSERT_EQ(after.size(), size);
    // Every 10-byte stretch, the tail included, changed from zeros.
    for (std::size_t from = 0; from < size; from += 10) {
      std::size_t to = std::min(from + 10, size);
      EXPECT_NE(after.substr(from, to - from), std::string(to - from, '\0')) << "at " << from;
    }
    // The next round links to this name again, and link fails if it already exists.
    fs::remove(at("kept"));
  }
}

TEST_F(SecureDeleteTest, EmptyFileIsDeletedWithoutAWrite) {
  test::writeFile(at("empty"), "");
  ASSERT_EQ(::link(at("empty").c_str(), at("kept").c_str()), 0);
  // Both times are set to 1,000,000 seconds after the epoch. A write of data would move the
  // modification time to the present, so finding it unchanged below shows that none took place.
  const struct timespec past[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("kept").c_str(), past, 0), 0);

  ASSERT_TRUE(SecureDelete(at("empty")));
  EXPECT_FALSE(fs::exists(at("empty")));
  struct stat st{};
  ASSERT_EQ(::stat(at("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
}

TEST_F(SecureDeleteTest, SymlinkIsRemovedAndItsTargetUntouched) {
  test::writeFile(at("target"), "0123456789");
  fs::create_symlink(at("target"), at("link"));

  ASSERT_TRUE(SecureDelete(at("link")));
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(test::readFile(at("target")), "0123456789");
}

TEST_F(SecureDeleteTest, DirectoryIsRemovedOnlyWhenEmpty) {
  fs::create_directory(at("full"));
  test::writeFile(at("full/inside"), "0123456789");
  // The file inside must survive: the refusal comes before anything below the directory is
  // touched.
  auto failed = SecureDelete(at("full"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "remove " + at("full") + ": Directory not empty");
  EXPECT_EQ(test::readFile(at("full/inside")), "0123456789");

  fs::create_directory(at("empty"));
  EXPECT_TRUE(SecureDelete(at("empty")));
  EXPECT_FALSE(fs::exists(at("empty")));
}

TEST_F(SecureDeleteTest, LookupFailureOtherThanMissingIsReturned) {
  test::writeFile(at("file"), "x");
  // A regular file stands where a directory is needed, so the lookup fails with ENOTDIR. Unlike a
  // missing path, that must not count as success.
  auto failed = SecureDelete(at("file/below"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "lstat " + at("file/below") + ": Not a directory");
  EXPECT_FALSE(failed.error().isNotFound());
}

}  // namespace
}  // namespace qm::keys
