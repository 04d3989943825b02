#include <windows.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "base/wide_windows.h"
#include "keys/keys.h"

namespace qm::keys {
namespace {

constexpr LONGLONG kChunkSize = 1 << 20;

// Best effort: any failure just ends the overwrite, and the delete that
// follows still runs. The file is opened without following a link, and
// only a plain file is written.
void overwrite(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    const LONGLONG size = (static_cast<LONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::string chunk(static_cast<size_t>(std::min(size, kChunkSize)), '\0');
    bool ok = true;
    for (LONGLONG offset = 0; ok && offset < size;) {
      const auto n = static_cast<DWORD>(std::min(size - offset, kChunkSize));
      DWORD written = 0;
      ok = RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), static_cast<int>(n)) == 1 &&
           WriteFile(file, chunk.data(), n, &written, nullptr) && written > 0;
      offset += written;
    }
    FlushFileBuffers(file);
  }
  CloseHandle(file);
}

}  // namespace

Status SecureDelete(const std::string& path) {
  const std::wstring wide = win::toWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(win::windowsError("lstat " + path, err));
  }
  const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (!directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) overwrite(wide);
  const BOOL removed = directory ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
  if (!removed) return std::unexpected(win::lastError("remove " + path));
  return {};
}

}  // namespace qm::keys
