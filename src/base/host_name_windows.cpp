#include "base/host_name.h"

#include <windows.h>

#include "base/wide_windows.h"

namespace qm {

Result<std::string> hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return std::unexpected(win::lastError("GetComputerNameExW"));
  }
  name.resize(size);
  return win::toUtf8(name);
}

}  // namespace qm
