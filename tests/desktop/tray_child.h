#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The tray owns its process's main loop and ends the process on "Quit", so
// each test runs it in a child: this binary again, started with
// --tray-child=SCENARIO, telling what happens in it one line at a time on
// its standard output.
namespace qm::test {

inline constexpr const char* kChildFlag = "--tray-child=";

// The private X server of this test run, ":N".
const std::string& testDisplay();

using EnvList = std::vector<std::pair<std::string, std::string>>;

class TrayChild {
 public:
  // Runs the scenario with this process's environment changed by env; an
  // empty value removes the variable. Throws std::runtime_error when it
  // cannot be started.
  TrayChild(const std::string& scenario, const EnvList& env);
  // Kills the child when it is still running.
  ~TrayChild();
  TrayChild(const TrayChild&) = delete;
  TrayChild& operator=(const TrayChild&) = delete;

  // Its next line, without the newline; nothing when none came in time or
  // it ended.
  std::optional<std::string> line(std::chrono::milliseconds within);

  // Its wait status once it has ended; nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds within);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// The child's side: runs the named scenario, returns the exit status.
int runScenario(const std::string& scenario);

}  // namespace qm::test
