#include <windows.h>

#include <algorithm>

#include "base/files.h"
#include "base/wide_windows.h"
#include "keys/exclusive_file.h"

namespace qm::keys {

Status createExclusive(const std::string& path, std::string_view data) {
  const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  const std::wstring wideTemp = win::toWide(temp);
  HANDLE file = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(win::lastError("create " + path));
  Status written;
  while (written && !data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 20));
    if (!WriteFile(file, data.data(), chunk, &n, nullptr)) written = std::unexpected(win::lastError(""));
    data.remove_prefix(n);
  }
  if (written && !FlushFileBuffers(file)) written = std::unexpected(win::lastError(""));
  CloseHandle(file);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists.
  if (written && !MoveFileExW(wideTemp.c_str(), win::toWide(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    Error error = win::windowsError("", err);
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) error.code = std::make_error_code(std::errc::file_exists);
    written = std::unexpected(error);
  }
  DeleteFileW(wideTemp.c_str());
  if (!written) return failWrap("create " + path, written.error());
  return {};
}

}  // namespace qm::keys
