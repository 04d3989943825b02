#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::e2e {

// A throwaway home for one worker: HOME, XDG folders and a runtime dir of its
// own, so that no test touches the machine's real settings.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string dataDir() const;  // the worker's settings folder
  [[nodiscard]] std::string logText() const;
  [[nodiscard]] std::map<std::string, std::string> env() const;

 private:
  std::string root_;
};

// One run of the worker binary.
class WorkerProcess {
 public:
  WorkerProcess(const TempHome& home, std::vector<std::string> args = {},
                std::map<std::string, std::string> extraEnv = {}, std::string binary = QM_WORKER_BINARY);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Exit status, or nullopt when still running after the wait.
  std::optional<int> waitExit(std::chrono::milliseconds within);
  void terminate();
  // Everything the worker wrote to standard error so far. Long runs call it
  // now and then: a worker whose pipe fills up blocks on its next log line.
  const std::string& stderrText();
  // What it wrote to standard output (a file in the home, appended to).
  [[nodiscard]] std::string stdoutText() const;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::string stdoutPath_;
  std::optional<int> status_;
};

// Polls until pred is true or the time is up.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within);

std::string readFile(const std::string& path);

}  // namespace qm::e2e
