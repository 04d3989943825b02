#include "base/embedded_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace qm {
namespace {

// A program small enough to carry in the test binary itself.
constexpr std::string_view kProgram = "#!/bin/sh\necho extracted and running\n";

class EmbeddedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qm-embedded-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return (dir_ / "tool").string(); }

  std::filesystem::path dir_;
};

TEST_F(EmbeddedProgramTest, writesTheProgramWholeAsAnOwnerOnlyExecutable) {
  auto extracted = ensureExtracted(dir_.string(), "tool", kProgram);
  ASSERT_TRUE(extracted) << extracted.error().message;
  EXPECT_EQ(*extracted, path());
  EXPECT_EQ(files::readAll(path()), kProgram);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto run = process::run({.argv = {path()}, .capture = process::Capture::StdoutOnly}, background());
  ASSERT_TRUE(run && run->success());
  EXPECT_EQ(run->output, "extracted and running\n");
}

TEST_F(EmbeddedProgramTest, rewritesOnlyACopyOfAnotherSize) {
  const std::string sameSize(kProgram.size(), 'x');
  const struct {
    std::string existing;
    std::string after;
  } cases[] = {
      {sameSize, sameSize},                            // taken as it is: only the size is compared
      {"#!/bin/sh\necho older build\n", std::string(kProgram)},
      {std::string(kProgram) + "more", std::string(kProgram)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAll(path(), c.existing, 0600));
    auto extracted = ensureExtracted(dir_.string(), "tool", kProgram);
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(files::readAll(path()), c.after);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after == c.existing ? 0600u : 0700u);
  }
}

TEST_F(EmbeddedProgramTest, failsWithTheFileSystemsReasonWhenItCannotWrite) {
  const std::string notADirectory = (dir_ / "file").string();
  ASSERT_TRUE(files::writeAll(notADirectory, "", 0600));
  auto extracted = ensureExtracted(notADirectory, "tool", kProgram);
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message, "extract tool: open " + notADirectory + "/tool.tmp: Not a directory");
}

}  // namespace
}  // namespace qm
