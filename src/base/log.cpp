#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qm::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

int fileFd = -1;  // guarded by sinkMutex()

// A target whose failures never stop the line from reaching the next one:
// a GUI session often has no usable standard error.
void writeIgnoringFailures(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::lock_guard lock(sinkMutex());
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
  return true;
}

}  // namespace qm::log
