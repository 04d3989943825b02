#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"

namespace qm::process {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
namespace fs = std::filesystem;

Command sh(std::string script, Capture capture = Capture::StdoutOnly) {
  return Command{.argv = {"sh", "-c", std::move(script)}, .capture = capture};
}

Outcome mustRun(const Command& command, const Context& ctx = background()) {
  auto outcome = run(command, ctx);
  EXPECT_TRUE(outcome) << outcome.error().message;
  return outcome ? *outcome : Outcome{};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = fs::temp_directory_path() / "qm-process-test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A process that is gone or only waits to be reaped by whoever adopted it.
bool isGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

bool eventually(const std::function<bool()>& condition) {
  for (auto limit = Clock::now() + 5s; Clock::now() < limit; std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

TEST(Process, capturesOnlyTheStreamsAsked) {
  struct Case {
    Capture capture;
    const char* output;
  };
  for (const Case& c :
       {Case{Capture::None, ""}, Case{Capture::StdoutOnly, "out\n"}, Case{Capture::Combined, "out\nerr\nout2\n"}}) {
    auto outcome = mustRun(sh("echo out; echo err >&2; echo out2 >&2", c.capture));
    EXPECT_EQ(outcome.output, c.capture == Capture::StdoutOnly ? "out\n" : c.output);
    EXPECT_TRUE(outcome.success());
  }
}

TEST(Process, reportsExitStatusAndSignalInGoTerms) {
  struct Case {
    const char* script;
    int exitCode;
    int signal;
    const char* text;
  };
  for (const Case& c : {Case{"exit 3", 3, 0, "exit status 3"}, Case{"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
                        Case{"kill -KILL $$", -1, SIGKILL, "signal: killed"}}) {
    auto outcome = mustRun(sh(c.script));
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(outcome.signal, c.signal) << c.script;
    ASSERT_FALSE(outcome.status()) << c.script;
    EXPECT_EQ(outcome.status().error().message, c.text);
    EXPECT_FALSE(outcome.timedOut || outcome.canceled);
  }
  EXPECT_TRUE(mustRun(sh("true")).status());
}

TEST(Process, addedVariablesJoinTheParentsEnvironmentAndReplaceSameNamedOnes) {
  ::setenv("QM_PROCESS_INHERITED", "parent", 1);
  ::setenv("QM_PROCESS_REPLACED", "parent", 1);
  Command c = sh("env | grep '^QM_PROCESS_' | sort");
  c.extraEnv = {{"QM_PROCESS_ADDED", "a b"}, {"QM_PROCESS_REPLACED", "first"}, {"QM_PROCESS_REPLACED", "child"}};
  EXPECT_EQ(mustRun(c).output, "QM_PROCESS_ADDED=a b\nQM_PROCESS_INHERITED=parent\nQM_PROCESS_REPLACED=child\n");
}

TEST(Process, argumentsReachTheProgramVerbatimWithoutAShell) {
  Command c{.argv = {"printf", "[%s]", "a b", "$HOME", "*", "'q'"}, .capture = Capture::StdoutOnly};
  EXPECT_EQ(mustRun(c).output, "[a b][$HOME][*]['q']");
}

TEST(Process, runsInTheWorkingDirectoryGiven) {
  TempDir dir;
  Command c{.argv = {"pwd", "-P"}, .workDir = dir.path(), .capture = Capture::StdoutOnly};
  EXPECT_EQ(mustRun(c).output, fs::canonical(dir.path()).string() + "\n");
}

// Standard input is /dev/null, the child leads a session of its own, and a
// descriptor the parent opened without close-on-exec does not leak.
TEST(Process, theChildIsIsolatedFromTheParent) {
  Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  std::string script =
      "readlink /proc/self/fd/0; "
      "test -e /proc/self/fd/" +
      std::to_string(leaky.get()) +
      " && echo leaked; "
      "read -r pid comm state ppid pgrp session rest < /proc/self/stat; "
      "test $pid = $session && echo leader";
  EXPECT_EQ(mustRun(sh(script)).output, "/dev/null\nleader\n");
}

TEST(Process, theTimeOutKillsTheWholeGroup) {
  Command c = sh("sleep 30 & echo $!; sleep 30");
  c.timeout = 300ms;
  auto start = Clock::now();
  auto outcome = mustRun(c);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGKILL);
  ASSERT_FALSE(outcome.status());
  EXPECT_EQ(outcome.status().error().message, "signal: killed");
  EXPECT_TRUE(isDeadlineExceeded(outcome.status().error()));

  pid_t grandchild = std::stoi(outcome.output);
  EXPECT_TRUE(eventually([&] { return isGone(grandchild); })) << "pid " << grandchild << " survived";
}

TEST(Process, aLeftoverChildHoldingThePipeDoesNotHoldTheRun) {
  auto start = Clock::now();
  auto outcome = mustRun(sh("sleep 30 & echo $!", Capture::Combined));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(outcome.status());
  pid_t leftover = std::stoi(outcome.output);
  EXPECT_EQ(::kill(leftover, SIGKILL), 0);
}

TEST(Process, theContextsEndKillsTheChildAndSaysWhy) {
  Context ctx = withCancel(background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto canceled = mustRun(sh("sleep 30"), ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(canceled.canceled);
  EXPECT_FALSE(canceled.timedOut);
  EXPECT_TRUE(isCanceled(canceled.status().error()));

  auto expired = mustRun(sh("sleep 30"), withTimeout(background(), 200ms));
  EXPECT_TRUE(expired.timedOut);
  EXPECT_TRUE(isDeadlineExceeded(expired.status().error()));

  auto notStarted = run(sh("echo ran"), ctx);
  ASSERT_FALSE(notStarted);
  EXPECT_EQ(notStarted.error().message, "context canceled");
}

TEST(Process, failuresToStartAreErrorsInGoTerms) {
  struct Case {
    Command command;
    const char* text;
  };
  for (const Case& c : {
           Case{{.argv = {"qm-no-such-program"}}, "exec: \"qm-no-such-program\": executable file not found in $PATH"},
           Case{{.argv = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: No such file or directory"},
           Case{{.argv = {"/dev/null"}}, "fork/exec /dev/null: Permission denied"},
           Case{{.argv = {"true"}, .workDir = "/nonexistent"}, "chdir /nonexistent: No such file or directory"},
       }) {
    auto ran = run(c.command, background());
    ASSERT_FALSE(ran) << c.text;
    EXPECT_EQ(ran.error().message, c.text);
    auto started = startDetached(c.command);
    ASSERT_FALSE(started) << c.text;
    EXPECT_EQ(started.error().message, c.text);
  }
}

TEST(Process, aDetachedChildOutlivesTheCallAndIsReaped) {
  TempDir dir;
  std::string marker = dir.path() + "/done";
  auto start = Clock::now();
  ASSERT_TRUE(startDetached(sh("sleep 0.5; echo $$ > '" + marker + "'")));
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(eventually([&] {
    std::error_code missing;
    auto size = fs::file_size(marker, missing);
    return !missing && size > 0;
  }));
  std::ifstream in(marker);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); })) << "left a zombie";
}

}  // namespace
}  // namespace qm::process
