#include "cloud_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace qm::e2e {
namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    if (!extra.contains(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with its standard output on a pipe; the read end comes back.
pid_t spawnReading(std::vector<std::string> argv, const std::map<std::string, std::string>& extraEnv, int& readFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto env = environmentWith(extraEnv);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn " + argv[0] + " failed");
  }
  readFd = fds[0];
  return pid;
}

int waitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

Ran runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv) {
  int fd = -1;
  const pid_t pid = spawnReading(argv, extraEnv, fd);
  Ran ran;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ran.status = waitStatus(pid);
  return ran;
}

CloudProcess::CloudProcess(const std::string& port) {
  char pattern[] = "/tmp/qm-release-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  releaseDir_ = pattern;
  int fd = -1;
  pid_ = spawnReading({QM_DEVCLOUD_BINARY, "serve", "--port", port, "--admin-port", "0", "--release-dir", releaseDir_,
                       "--release-key", QM_DEV_RELEASE_KEY},
                      {}, fd);
  // One line once both ports listen.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  ::close(fd);
  std::smatch m;
  static const std::regex kLine(R"(listening ws://127\.0\.0\.1:(\d+) admin (http://127\.0\.0\.1:\d+)\n)");
  if (!std::regex_match(line, m, kLine)) {
    ::kill(pid_, SIGKILL);
    waitStatus(pid_);
    throw std::runtime_error("the local cloud did not start: " + line);
  }
  port_ = m[1];
  adminUrl_ = m[2];
}

CloudProcess::~CloudProcess() {
  ::kill(pid_, SIGTERM);
  waitStatus(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(releaseDir_, ignored);
}

Ran CloudProcess::runAdmin(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{QM_DEVCLOUD_BINARY, "admin", "--url", adminUrl_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

std::string textOf(const boost::json::value& value, const char* key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  const auto* text = member ? member->if_string() : nullptr;
  return text ? std::string(*text) : std::string();
}

}  // namespace qm::e2e
