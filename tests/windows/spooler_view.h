#pragma once

#include <windows.h>
#include <winspool.h>

#include <string>
#include <vector>

namespace qm::wintest {

// What a print would use now: this user's default for the printer when one
// is set, else the driver's.
inline std::vector<BYTE> settingsInForce(HANDLE printer, std::wstring& name, const char*& source) {
  DWORD needed = 0;
  GetPrinterW(printer, 9, nullptr, 0, &needed);
  std::vector<BYTE> level9(needed > 0 ? needed : 1);
  if (needed > 0 && GetPrinterW(printer, 9, level9.data(), needed, &needed)) {
    const auto* info = reinterpret_cast<const PRINTER_INFO_9W*>(level9.data());
    if (info->pDevMode != nullptr) {
      source = "user default";
      const auto* bytes = reinterpret_cast<const BYTE*>(info->pDevMode);
      return {bytes, bytes + info->pDevMode->dmSize + info->pDevMode->dmDriverExtra};
    }
  }
  source = "driver";
  const LONG size = DocumentPropertiesW(nullptr, printer, name.data(), nullptr, nullptr, 0);
  std::vector<BYTE> block(size > 0 ? static_cast<size_t>(size) : 0);
  if (size > 0) DocumentPropertiesW(nullptr, printer, name.data(), reinterpret_cast<DEVMODEW*>(block.data()), nullptr, DM_OUT_BUFFER);
  return block;
}

}  // namespace qm::wintest
