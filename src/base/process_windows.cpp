#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/command_line_windows.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/wide_windows.h"

namespace qm::process {
namespace {

using Clock = Context::Clock;

// Output past this is read and dropped, so a chatty program cannot exhaust memory.
constexpr std::size_t kMaxOutput = 4 << 20;
// How long output is still read after the program exited while a leftover
// child of it holds the pipe open.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isAbsolute(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.starts_with("\\\\");
}

// Only absolute PATH entries count, and the working directory is never
// searched, so that nothing runs from whatever folder the worker stands in.
Result<std::string> lookPath(const std::string& name) {
  if (name.find_first_of("/\\:") != std::string::npos) return name;
  const std::string path = files::env("PATH");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(';'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    if (!isAbsolute(dir)) continue;
    for (const char* suffix : {"", ".exe"}) {
      std::string candidate = files::join(dir, name + suffix);
      if (isFile(candidate)) return candidate;
    }
  }
  return fail(fmt::format("exec: {}: executable file not found in %PATH%", quote::quote(name)));
}

Status checkWorkDir(const std::string& dir) {
  if (dir.empty()) return {};
  const DWORD attributes = GetFileAttributesW(win::toWide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::lastError("chdir " + dir));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(win::windowsError("chdir " + dir, ERROR_DIRECTORY));
  return {};
}

// The parent's environment with the added variables replacing same-named
// ones (names compare without regard to case, as Windows does), as the
// double-NUL-terminated block CreateProcessW takes.
std::wstring childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  auto sameName = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [key, value] : extra) added.emplace_back(win::toWide(key), win::toWide(value));
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // Entries such as "=C:=C:\" name a drive's current folder.
      const size_t eq = text.find(L'=', 1);
      const std::wstring_view key = text.substr(0, eq);
      if (std::any_of(added.begin(), added.end(), [&](const auto& kv) { return sameName(kv.first, key); })) continue;
      block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    const bool replacedLater = std::any_of(added.begin() + static_cast<std::ptrdiff_t>(i) + 1, added.end(),
                                           [&](const auto& kv) { return sameName(kv.first, added[i].first); });
    if (!replacedLater) block.append(added[i].first).append(L"=").append(added[i].second).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

Result<std::string> prepare(const Command& command) {
  if (command.argv.empty()) return fail("exec: no command");
  auto path = lookPath(command.argv[0]);
  if (!path) return path;
  if (auto dir = checkWorkDir(command.workDir); !dir) return std::unexpected(dir.error());
  return path;
}

Handle nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

struct Started {
  Handle process;
  Handle job;
};

// Starts the program with standard input from NUL and standard output (and
// error when combined) on output, or NUL; no console window, and only the
// three standard handles inherited. With a job, the program and everything
// it starts are put in it before the program runs.
Result<Started> spawn(const Command& command, const std::string& path, HANDLE output, bool combined, bool inJob,
                      DWORD flags) {
  Handle in = nullDevice(GENERIC_READ);
  Handle nul = nullDevice(GENERIC_WRITE);
  if (!in || !nul) return std::unexpected(win::lastError("open NUL"));
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in.get();
  info.StartupInfo.hStdOutput = output ? output : nul.get();
  info.StartupInfo.hStdError = output && combined ? output : nul.get();

  HANDLE inherited[3] = {in.get(), nul.get(), output ? output : nul.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size)) {
    return std::unexpected(win::lastError("fork/exec " + path));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)>
      attributeList(info.lpAttributeList, &DeleteProcThreadAttributeList);
  // The same handle twice is refused, so NUL for output is listed once.
  const SIZE_T listed = output ? 3 : 2;
  UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            listed * sizeof(HANDLE), nullptr, nullptr);

  std::wstring line = win::toWide(command.windowsCommandLine.value_or(commandLine(command.argv)));
  std::wstring environment = childEnvironment(command.extraEnv);
  std::wstring dir = win::toWide(command.workDir);
  PROCESS_INFORMATION pi{};
  flags |= CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (inJob) flags |= CREATE_SUSPENDED;
  if (!CreateProcessW(win::toWide(path).c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &pi)) {
    return std::unexpected(win::lastError("fork/exec " + path));
  }
  Started started{Handle(pi.hProcess), nullptr};
  Handle thread(pi.hThread);
  if (inJob) {
    started.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!started.job || !AssignProcessToJobObject(started.job.get(), pi.hProcess)) {
      // Without a job only the program itself can be stopped at the time-out.
      started.job.reset();
    }
    ResumeThread(thread.get());
  }
  return started;
}

// What the reading thread collects; shared so that a reader still blocked
// on a pipe held open by a leftover child can be left behind safely.
struct Collected {
  std::mutex mutex;
  std::string output;
  std::atomic<bool> done{false};
};

void readAll(HANDLE pipe, const std::shared_ptr<Collected>& collected) {
  char buf[16384];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    std::lock_guard lock(collected->mutex);
    const size_t room = kMaxOutput - std::min(kMaxOutput, collected->output.size());
    collected->output.append(buf, std::min<size_t>(room, got));
  }
  CloseHandle(pipe);
  collected->done = true;
}

DWORD waitMillis(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, 60'000));
}

}  // namespace

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // The rules CommandLineToArgvW and the C runtime read a command line by:
  // backslashes are literal except before a quote, where they must double.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quoteArgument(arg);
  }
  return line;
}

Status Outcome::status() const {
  if (exitCode == 0) return {};
  std::error_code code;
  if (timedOut) code = std::make_error_code(std::errc::timed_out);
  if (canceled) code = std::make_error_code(std::errc::operation_canceled);
  return fail(fmt::format("exit status {}", exitCode), code);
}

Result<Outcome> run(const Command& command, const Context& ctx) {
  if (auto alive = ctx.err(); !alive) return std::unexpected(alive.error());
  auto path = prepare(command);
  if (!path) return std::unexpected(path.error());

  Handle readEnd;
  Handle writeEnd;
  if (command.capture != Capture::None) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(win::lastError("pipe"));
    readEnd.reset(r);
    writeEnd.reset(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  std::optional<Clock::time_point> deadline;
  if (command.timeout) deadline = Clock::now() + *command.timeout;
  auto started = spawn(command, *path, writeEnd.get(), command.capture == Capture::Combined, true, 0);
  if (!started) return std::unexpected(started.error());
  writeEnd.reset();

  auto collected = std::make_shared<Collected>();
  std::thread reader;
  if (readEnd) reader = std::thread(readAll, readEnd.release(), collected);

  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto wakeOnEnd = ctx.onDone([event = wake.get()] { SetEvent(event); });
  Outcome outcome;
  bool killed = false;
  auto kill = [&] {
    if (killed) return false;
    killed = started->job ? TerminateJobObject(started->job.get(), 1) : TerminateProcess(started->process.get(), 1);
    return killed;
  };
  HANDLE waits[2] = {started->process.get(), wake.get()};
  for (;;) {
    const DWORD which = WaitForMultipleObjects(killed ? 1 : 2, waits, FALSE, killed ? INFINITE : waitMillis(deadline));
    if (which == WAIT_OBJECT_0) break;
    if (which == WAIT_OBJECT_0 + 1) {
      Status why = ctx.err();
      if (!why && kill()) (isDeadlineExceeded(why.error()) ? outcome.timedOut : outcome.canceled) = true;
      ResetEvent(wake.get());
    } else if (deadline && Clock::now() >= *deadline && kill()) {
      outcome.timedOut = true;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(started->process.get(), &code);
  outcome.exitCode = static_cast<int>(code);

  if (reader.joinable()) {
    const auto drainUntil = Clock::now() + kDrainAfterExit;
    while (!collected->done && Clock::now() < drainUntil) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A leftover child still holds the pipe: keep what arrived and leave the
    // reader to end with it.
    if (collected->done) {
      reader.join();
    } else {
      reader.detach();
    }
    std::lock_guard lock(collected->mutex);
    outcome.output = collected->output;
  }
  return outcome;
}

Status startDetached(const Command& command) {
  auto path = prepare(command);
  if (!path) return std::unexpected(path.error());
  auto started = spawn(command, *path, nullptr, false, false, CREATE_NEW_PROCESS_GROUP);
  if (!started) return std::unexpected(started.error());
  return {};
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::lastError("GetModuleFileNameW"));
    if (n < buf.size()) {
      buf.resize(n);
      return win::toUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qm::process
