#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qm::process {

enum class Capture { None, StdoutOnly, Combined };

// A program and its arguments, never passed through a shell. The child gets
// /dev/null as standard input, no terminal, a process group of its own, the
// parent's environment plus extraEnv, and no descriptor but 0-2. Output not
// captured goes to /dev/null.
struct Command {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH unless it holds a '/'
  std::vector<std::pair<std::string, std::string>> extraEnv{};
  std::string workDir{};  // empty: the parent's
  Capture capture = Capture::None;
  std::optional<std::chrono::milliseconds> timeout{};
  // Windows only: the command line exactly as written, for a program that
  // does not read it by the C runtime's rules (cmd); argv[0] still names the
  // program. Elsewhere it is ignored.
  std::optional<std::string> windowsCommandLine{};
};

struct Outcome {
  int exitCode = -1;  // when the program exited
  int signal = 0;     // when a signal ended it
  bool coreDumped = false;
  bool timedOut = false;  // killed at the time-out or the context's deadline
  bool canceled = false;  // killed because the context was cancelled
  std::string output{};

  [[nodiscard]] bool success() const { return exitCode == 0; }
  // Ok on exit status 0, else "exit status N" or "signal: killed"; a kill at
  // the deadline carries the code of a context deadline, a cancel that of a
  // cancelled context.
  [[nodiscard]] Status status() const;
};

// Runs the command to its end. Errors are failures to start:
// `exec: "prog": executable file not found in $PATH`, "fork/exec PATH: cause",
// "chdir DIR: cause", or the context's error when it ended before the start.
// At the time-out or the end of ctx the whole process group is killed.
Result<Outcome> run(const Command& command, const Context& ctx);

// Starts the command in a session of its own and does not wait for it; it
// outlives this process. Output is discarded; the child is reaped when it ends.
Status startDetached(const Command& command);

// Full path of the running executable.
Result<std::string> executablePath();

}  // namespace qm::process
