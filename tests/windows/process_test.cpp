#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_paths.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every argument must reach the program exactly as given: blanks, quotes,
// backslashes before quotes and at the end, cmd's special characters, and
// text outside ASCII.
TEST(WindowsProcess, oddArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "C:\\Program Files\\", "ends\\", "a\\\\\"b", "\\\"",
      "%PATH%", "a&b|c<d>e^f", "Grüße 日本", "-print-to", "HP LaserJet (Büro)",
  };
  std::vector<std::string> argv{wintest::besideMe(QM_ARGS_ECHO)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = process::run({.argv = argv, .capture = process::Capture::StdoutOnly}, background());
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(outcome->success()) << outcome->status().error().text();
  const auto echoed = boost::json::parse(outcome->output).as_array();
  ASSERT_EQ(echoed.size(), args.size()) << outcome->output;
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(echoed[i].as_string(), args[i]) << "argument " << i;
}

TEST(WindowsProcess, exitStatusTimeOutAndMissingProgram) {
  const std::string holder = wintest::besideMe(QM_INSTANCE_HOLDER);
  auto exited = process::run({.argv = {holder, "exit", "3"}}, background());
  ASSERT_TRUE(exited) << exited.error().text();
  EXPECT_EQ(exited->exitCode, 3);
  EXPECT_EQ(exited->status().error().text(), "exit status 3");

  const auto started = Context::Clock::now();
  auto slow = process::run({.argv = {holder, "sleep", "30000"}, .timeout = 500ms}, background());
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_TRUE(slow->timedOut);
  EXPECT_EQ(slow->status().error().code, std::errc::timed_out);
  EXPECT_LT(Context::Clock::now() - started, 20s);

  auto missing = process::run({.argv = {"quillmark-no-such-program"}}, background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"quillmark-no-such-program\": executable file not found in %PATH%");
}

TEST(WindowsProcess, aCancelledContextEndsTheProgram) {
  const Context ctx = withCancel(background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto outcome = process::run({.argv = {wintest::besideMe(QM_INSTANCE_HOLDER), "sleep", "30000"}}, ctx);
  canceller.join();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->canceled);
}

}  // namespace
}  // namespace qm
