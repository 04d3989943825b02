#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fd.h"

namespace qm::files {
namespace {

Error opError(std::string_view op, const std::string& path, int err) {
  return systemError(std::string(op) + " " + path, err);
}

}  // namespace

Result<std::string> readPrefix(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(opError("open", path, errno));
  std::string data;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(std::min(limit, static_cast<size_t>(st.st_size)));
  char buf[65536];
  while (data.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(opError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status writeAll(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(opError("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(opError("chmod", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(opError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(opError("close", path, errno));
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(opError("mkdir", partial, errno));
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(opError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(opError("mkdir", path, ENOTDIR));
  return {};
}

Status rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(systemError("rename " + from + " " + to, errno));
  }
  return {};
}

Status remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(opError("remove", path, errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isAbsent(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Status createNew(const std::string& path, std::string_view data) {
  // O_NONBLOCK keeps a FIFO planted at path from blocking the open.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(opError("open", path, errno));
  Status written;
  while (written && !data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) written = std::unexpected(opError("write", path, errno));
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
  }
  if (written && ::close(fd.release()) != 0) written = std::unexpected(opError("close", path, errno));
  if (!written) (void)::unlink(path.c_str());
  return written;
}

std::size_t maxNameLength(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string tempDir() {
  std::string tmp = env("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : tmp;
}

}  // namespace qm::files
