#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/quote.h"

namespace qm::process {
namespace {

using Clock = Context::Clock;

// Output past this is read and dropped, so a chatty program cannot exhaust memory.
constexpr std::size_t kMaxOutput = 4 << 20;
// How long output is still read after the program exited while a leftover
// child of it holds the pipe open.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

bool isExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Relative PATH entries are skipped so that nothing runs from whatever the
// working directory happens to be.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = files::env("PATH");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = files::join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return fail(fmt::format("exec: {}: executable file not found in $PATH", quote::quote(name)));
}

Status checkWorkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(systemError("chdir " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(systemError("chdir " + dir, ENOTDIR));
  return {};
}

std::string_view envKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The parent's environment with the added variables replacing same-named ones.
std::vector<std::string> childEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  auto added = [&](std::string_view key, std::size_t from) {
    return std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(from), extra.end(),
                       [&](const auto& kv) { return kv.first == key; });
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!added(envKey(*entry), 0)) env.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (!added(extra[i].first, i + 1)) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// A descriptor that is none of 0-2, whose places the child's set-up rewrites.
Fd aboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts path as the leader of a new session with stdin from /dev/null and
// stdout (and stderr when combined) on outFd, or /dev/null when outFd < 0.
Result<pid_t> spawn(const Command& command, const std::string& path, int outFd, bool combined) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (outFd >= 0 && combined) {
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!command.workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, command.workDir.c_str());
  // Descriptors opened by libraries without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = childEnv(command.extraEnv);
  std::vector<char*> argv = cStrings(command.argv);
  std::vector<char*> envp = cStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(systemError("fork/exec " + path, rc));
  return pid;
}

Result<std::string> prepare(const Command& command) {
  if (command.argv.empty()) return fail("exec: no command");
  auto path = lookPath(command.argv[0]);
  if (!path) return path;
  if (auto dir = checkWorkDir(command.workDir); !dir) return std::unexpected(dir.error());
  return path;
}

// Readable once the process has ended. Called through syscall(2): glibc 2.36's
// <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Watches one started child until it ends: collects its output, kills its
// group at the time-out or when the context ends, and reaps it.
class Supervisor {
 public:
  Supervisor(pid_t pid, Fd output, std::optional<Clock::time_point> deadline)
      : pid_(pid), output_(std::move(output)), deadline_(deadline) {}

  Result<Outcome> run(const Context& ctx) {
    Fd exited(pidfdOpen(pid_));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exited || !wake) return abandon("watch child", errno);
    auto wakeOnEnd = ctx.onDone([fd = wake.get()] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    bool ended = false;
    std::optional<Clock::time_point> drainUntil;
    while (!ended || (output_ && Clock::now() < *drainUntil)) {
      // The time-out and the context apply until the program ends or is killed.
      bool watching = !ended && !killed_;
      pollfd fds[3];
      nfds_t n = 0;
      int outputAt = output_ ? add(fds, n, output_.get()) : -1;
      int exitedAt = ended ? -1 : add(fds, n, exited.get());
      int wakeAt = watching ? add(fds, n, wake.get()) : -1;
      int rc = ::poll(fds, n, pollTimeout(ended ? drainUntil : watching ? deadline_ : std::nullopt));
      if (rc < 0 && errno != EINTR) return abandon("poll", errno);
      if (rc < 0) continue;
      if (wakeAt >= 0 && fds[wakeAt].revents != 0) killForContext(ctx, wake.get());
      if (watching && deadline_ && Clock::now() >= *deadline_ && kill()) outcome_.timedOut = true;
      if (outputAt >= 0 && fds[outputAt].revents != 0) readOutput();
      if (exitedAt >= 0 && fds[exitedAt].revents != 0) {
        ended = true;
        drainUntil = Clock::now() + kDrainAfterExit;
      }
    }
    return reap();
  }

 private:
  static int add(pollfd* fds, nfds_t& n, int fd) {
    fds[n] = pollfd{fd, POLLIN, 0};
    return static_cast<int>(n++);
  }

  void readOutput() {
    char buf[16384];
    ssize_t got = ::read(output_.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      output_.reset();
      return;
    }
    std::size_t room = kMaxOutput - std::min(kMaxOutput, outcome_.output.size());
    outcome_.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }

  // The leader is not reaped before this, so its id still names the group.
  bool kill() {
    if (killed_) return false;
    killed_ = ::kill(-pid_, SIGKILL) == 0;
    return killed_;
  }

  void killForContext(const Context& ctx, int wake) {
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    Status why = ctx.err();
    if (why || !kill()) return;
    (isDeadlineExceeded(why.error()) ? outcome_.timedOut : outcome_.canceled) = true;
  }

  std::unexpected<Error> abandon(std::string_view step, int err) {
    kill();
    (void)reap();
    return std::unexpected(systemError(step, err));
  }

  Result<Outcome> reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(systemError("wait", errno));
    }
    if (WIFEXITED(status)) outcome_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      outcome_.signal = WTERMSIG(status);
      outcome_.coreDumped = WCOREDUMP(status);
    }
    return std::move(outcome_);
  }

  pid_t pid_;
  Fd output_;
  std::optional<Clock::time_point> deadline_;
  bool killed_ = false;
  Outcome outcome_;
};

}  // namespace

Status Outcome::status() const {
  if (exitCode == 0) return {};
  std::string text = fmt::format("exit status {}", exitCode);
  if (signal != 0) {
    // Go's wording: "signal: killed", "signal: segmentation fault (core dumped)".
    const char* name = ::sigdescr_np(signal);
    std::string what = name != nullptr ? name : fmt::format("signal {}", signal);
    what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    text = fmt::format("signal: {}{}", what, coreDumped ? " (core dumped)" : "");
  }
  std::error_code code;
  if (timedOut) code = std::make_error_code(std::errc::timed_out);
  if (canceled) code = std::make_error_code(std::errc::operation_canceled);
  return fail(std::move(text), code);
}

Result<Outcome> run(const Command& command, const Context& ctx) {
  if (auto alive = ctx.err(); !alive) return std::unexpected(alive.error());
  auto path = prepare(command);
  if (!path) return std::unexpected(path.error());

  Fd readEnd;
  Fd writeEnd;
  if (command.capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", errno));
    readEnd = aboveStdio(Fd(fds[0]));
    writeEnd = aboveStdio(Fd(fds[1]));
    if (!readEnd || !writeEnd) return std::unexpected(systemError("pipe", errno));
  }
  std::optional<Clock::time_point> deadline;
  if (command.timeout) deadline = Clock::now() + *command.timeout;
  auto pid = spawn(command, *path, writeEnd ? writeEnd.get() : -1, command.capture == Capture::Combined);
  if (!pid) return std::unexpected(pid.error());
  writeEnd.reset();
  return Supervisor(*pid, std::move(readEnd), deadline).run(ctx);
}

Status startDetached(const Command& command) {
  auto path = prepare(command);
  if (!path) return std::unexpected(path.error());
  auto pid = spawn(command, *path, -1, false);
  if (!pid) return std::unexpected(pid.error());
  // The child runs in a session of its own and outlives us; while we live,
  // this waiter keeps it from lingering as a zombie once it ends.
  try {
    std::thread([child = *pid] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Started all the same; without a waiter it stays a zombie until we exit.
  }
  return {};
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(systemError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace qm::process
