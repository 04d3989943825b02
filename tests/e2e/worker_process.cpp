#include "worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::e2e {

TempHome::TempHome() {
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                     "/qm-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const char* sub : {"/home", "/run", "/tmp"}) ::mkdir((root_ + sub).c_str(), 0700);
}

TempHome::~TempHome() {
  if (std::getenv("QM_KEEP_E2E_HOMES")) return;
  std::string cmd = "rm -rf '" + root_ + "'";
  (void)std::system(cmd.c_str());
}

std::string TempHome::dataDir() const { return root_ + "/home/.config/Quillmark"; }

std::string TempHome::logText() const { return readFile(dataDir() + "/worker.log"); }

std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", root_ + "/home"},
          {"XDG_RUNTIME_DIR", root_ + "/run"},
          {"TMPDIR", root_ + "/tmp"},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", ""},
          {"QUILLMARK_UPDATE_RELAUNCH", ""},
          // No graphical session: the install question answers No by itself.
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

WorkerProcess::WorkerProcess(const TempHome& home, std::vector<std::string> args,
                             std::map<std::string, std::string> extraEnv, std::string binary) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : home.env()) vars[k] = v;
  for (auto& [k, v] : extraEnv) vars[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) {
    if (!v.empty()) envStrings.push_back(k + "=" + v);
  }

  std::vector<std::string> argStrings{std::move(binary)};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  stdoutPath_ = home.root() + "/stdout";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, argStrings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  stderrFd_ = pipeFds[0];
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

WorkerProcess::~WorkerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

const std::string& WorkerProcess::stderrText() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stderrFd_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
  return stderr_;
}

std::string WorkerProcess::stdoutText() const { return readFile(stdoutPath_); }

std::optional<int> WorkerProcess::waitExit(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!status_) {
    stderrText();
    int st = 0;
    pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stderrText();
  return status_;
}

void WorkerProcess::terminate() {
  if (!status_) ::kill(pid_, SIGTERM);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qm::e2e
