#include <windows.h>

#include "autostart/autostart.h"
#include "base/process.h"
#include "base/wide_windows.h"

namespace qm::autostart {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Quillmark Worker";

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Result<std::string> command(const std::string& executable) { return "\"" + executable + "\""; }

}  // namespace

Result<std::string> EntryPath() { return std::string("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"); }

Result<bool> IsEnabled() {
  auto running = process::executablePath();
  if (!running) return failWrap("resolve executable path", running.error());
  const std::string expected = *command(*running);
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return std::unexpected(win::windowsError("open Run key", static_cast<unsigned long>(rc)));
  DWORD type = 0;
  DWORD size = 0;
  rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
  }
  if (rc != ERROR_SUCCESS) return std::unexpected(win::windowsError("read Run value", static_cast<unsigned long>(rc)));
  value.resize(wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
  return win::toUtf8(value) == expected;
}

Status Enable() {
  auto exe = process::executablePath();
  if (!exe) return failWrap("resolve executable path", exe.error());
  return EnableFor(*exe);
}

Status EnableFor(const std::string& executable) {
  const std::wstring value = win::toWide(*command(executable));
  Key key;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::windowsError("open/create Run key", static_cast<unsigned long>(rc)));
  rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return std::unexpected(win::windowsError("write Run value", static_cast<unsigned long>(rc)));
  return {};
}

Status Disable() {
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return std::unexpected(win::windowsError("open Run key", static_cast<unsigned long>(rc)));
  rc = RegDeleteValueW(key.get(), kValueName);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(win::windowsError("delete Run value", static_cast<unsigned long>(rc)));
  }
  return {};
}

}  // namespace qm::autostart
