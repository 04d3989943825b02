#include "desktop/desktop.h"
#include "base/log.h"
#include "trayui/host.h"

// The tray and the settings window are the desktop module's; without a
// display it is never loaded and the worker has no desktop.
namespace qm::trayui {

bool DesktopAvailable() {
  const auto* desktop = desktop::module();
  return desktop && desktop->desktopAvailable();
}

int Run(Callbacks callbacks) {
  const auto* desktop = desktop::module();
  return desktop ? desktop->run(std::move(callbacks)) : 1;
}

void openSettingsWindow() {
  if (const auto* desktop = desktop::module()) desktop->openSettingsWindow();
}

void openLogFolder() {
  if (const auto* desktop = desktop::module()) desktop->openLogFolder();
}

std::string pickFolder(const std::string& title) {
  if (const auto* desktop = desktop::module()) return desktop->pickFolder(title);
  log::line("folder chooser: no desktop session to show it in");
  return {};
}

}  // namespace qm::trayui
