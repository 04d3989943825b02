#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/wide_windows.h"

namespace qm::files {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle openHandle(HANDLE h) { return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Result<std::string> readPrefix(const std::string& path, std::size_t limit) {
  Handle file = openHandle(CreateFileW(win::toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::lastError("open " + path));
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    data.reserve(std::min(limit, static_cast<size_t>(size.QuadPart)));
  }
  char buf[65536];
  while (data.size() < limit) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
    if (!ReadFile(file.get(), buf, want, &n, nullptr)) return std::unexpected(win::lastError("read " + path));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status writeAll(const std::string& path, std::string_view data, mode_t /*mode*/) {
  const std::wstring wide = win::toWide(path);
  // A link planted at path would redirect the write: refuse it, as
  // O_NOFOLLOW does on POSIX.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(win::windowsError("open " + path, ERROR_CANT_ACCESS_FILE));
  }
  Handle file = openHandle(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::unexpected(win::lastError("open " + path));
  while (!data.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 20));
    DWORD n = 0;
    if (!WriteFile(file.get(), data.data(), chunk, &n, nullptr)) return std::unexpected(win::lastError("write " + path));
    data.remove_prefix(n);
  }
  if (!CloseHandle(file.release())) return std::unexpected(win::lastError("close " + path));
  return {};
}

Status makeDirs(const std::string& path, mode_t /*mode*/) {
  if (path.empty()) return fail("mkdir: empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find_first_of("/\\", pos + 1);
    const std::string partial = path.substr(0, pos);
    // "C:" and the server part of a UNC path are not folders to create.
    if (partial.empty() || partial.back() == ':' || partial.find_first_not_of("/\\") == std::string::npos) continue;
    if (!CreateDirectoryW(win::toWide(partial).c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
        return std::unexpected(win::windowsError("mkdir " + partial, err));
      }
    }
  }
  const DWORD attributes = GetFileAttributesW(win::toWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::lastError("mkdir " + path));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(win::windowsError("mkdir " + path, ERROR_DIRECTORY));
  return {};
}

Status rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::toWide(from).c_str(), win::toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(win::lastError("rename " + from + " " + to));
  }
  return {};
}

Status remove(const std::string& path) {
  if (!DeleteFileW(win::toWide(path).c_str())) return std::unexpected(win::lastError("remove " + path));
  return {};
}

bool exists(const std::string& path) { return GetFileAttributesW(win::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isAbsent(const std::string& path) {
  if (GetFileAttributesW(win::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::toWide(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Status createNew(const std::string& path, std::string_view data) {
  const std::wstring wide = win::toWide(path);
  // CREATE_NEW fails on any existing name, a link included.
  Handle file = openHandle(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    const DWORD err = GetLastError();
    Error error = win::windowsError("open " + path, err);
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) error.code = std::make_error_code(std::errc::file_exists);
    return std::unexpected(error);
  }
  Status written;
  while (written && !data.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 20));
    DWORD n = 0;
    if (!WriteFile(file.get(), data.data(), chunk, &n, nullptr)) written = std::unexpected(win::lastError("write " + path));
    data.remove_prefix(n);
  }
  if (written && !CloseHandle(file.release())) written = std::unexpected(win::lastError("close " + path));
  file.reset();
  if (!written) DeleteFileW(wide.c_str());
  return written;
}

std::size_t maxNameLength(const std::string& folder) {
  // The volume's limit counts UTF-16 units, never more than a name's UTF-8
  // bytes, so a name cut to it in bytes always fits.
  wchar_t root[MAX_PATH + 1];
  DWORD limit = 0;
  if (GetVolumePathNameW(win::toWide(folder).c_str(), root, MAX_PATH + 1) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, &limit, nullptr, nullptr, 0) && limit > 0) {
    return limit;
  }
  return 255;
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(win::toWide(path), ec);
  return ec ? path : win::toUtf8(resolved.native());
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

std::string env(const char* name) {
  const std::wstring key = win::toWide(name);
  const DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD written = GetEnvironmentVariableW(key.c_str(), value.data(), n);
  value.resize(written);
  return win::toUtf8(value);
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  while (n > 1 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return win::toUtf8({buf, n});
}

int openForAppend(const std::string& path) {
  // Shared for deletion too: the scrub and the uninstall remove the log while
  // it is open, as they can on Linux.
  HANDLE file = CreateFileW(win::toWide(path).c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

}  // namespace qm::files
