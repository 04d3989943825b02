#include <windows.h>
#include <dpapi.h>

#include <climits>
#include <memory>

#include "base/wide_windows.h"
#include "keys/keys.h"

namespace qm::keys {
namespace {

using Protect = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);

// The current user's scope (no local-machine flag), and never any UI: a
// worker running unattended must fail rather than wait on a dialog.
Result<std::string> call(std::string_view input, const char* name,
                         BOOL(WINAPI* operation)(DATA_BLOB*, DATA_BLOB*)) {
  if (input.size() > UINT32_MAX) return fail(std::string(name) + ": data too large");
  DATA_BLOB in{static_cast<DWORD>(input.size()),
               input.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{0, nullptr};
  if (!operation(&in, &out)) return std::unexpected(win::lastError(name));
  std::unique_ptr<BYTE, decltype(&LocalFree)> owned(out.pbData, &LocalFree);
  if (out.pbData == nullptr || out.cbData == 0) return std::string();
  std::string copy(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return copy;
}

BOOL WINAPI protect(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
}

BOOL WINAPI unprotect(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
}

}  // namespace

Result<std::string> DPAPIProtect(std::string_view plain) { return call(plain, "CryptProtectData", protect); }

Result<std::string> DPAPIUnprotect(std::string_view sealed) { return call(sealed, "CryptUnprotectData", unprotect); }

// DPAPI's keys belong to the Windows account and go with it; the worker
// keeps none of its own.
Status RemoveSealingKeys() { return {}; }

}  // namespace qm::keys
