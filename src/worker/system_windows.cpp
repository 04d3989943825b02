#include <windows.h>
#include <shellapi.h>

#include "base/wide_windows.h"
#include "worker/pairing.h"

namespace qm::worker {

// The shell opens the link with the user's browser; nothing in the link is
// read as a command, as it would be on a cmd line.
Status openBrowser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::toWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected(win::windowsError("open " + url, static_cast<unsigned long>(result)));
  return {};
}

}  // namespace qm::worker
