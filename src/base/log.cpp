#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/files.h"

namespace qm::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

int fileFd = -1;  // guarded by sinkMutex()

// A target whose failures never stop the line from reaching the next one:
// a GUI session often has no usable standard error.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Windows' write takes an unsigned int count.
    const auto chunk = static_cast<unsigned>(std::min<size_t>(data.size(), size_t{1} << 20));
    auto n = ::write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeIgnoringFailures(int fd, std::string_view data) { (void)writeAll(fd, data); }

}  // namespace

std::string timestampPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void line(std::string_view message) {
  std::string text = timestampPrefix(std::time(nullptr));
  text.append(message);
  if (text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(sinkMutex());
  writeIgnoringFailures(STDERR_FILENO, text);
  if (fileFd >= 0) writeAll(fileFd, text);
}

void fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}

bool attachFile(const std::string& path) {
  // Lines name printers, shops and folders: the owner's alone.
  int fd = files::openForAppend(path);
  if (fd < 0) return false;
  std::lock_guard lock(sinkMutex());
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
  return true;
}

void detachFile() {
  std::lock_guard lock(sinkMutex());
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
}

}  // namespace qm::log
