#include <windows.h>
#include <shellapi.h>

#include "base/wide_windows.h"
#include "config/config.h"
#include "trayui/host.h"

// The notification icon and the settings window are not part of this build
// on Windows yet: the worker runs as it does on a machine without a desktop,
// with everything the window would show in its log.
namespace qm::trayui {

bool DesktopAvailable() { return false; }

int Run(Callbacks /*callbacks*/) { return 1; }

void openSettingsWindow() {}

void openLogFolder() {
  auto dir = config::Dir();
  if (!dir) return;
  ShellExecuteW(nullptr, L"open", win::toWide(*dir).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace qm::trayui
