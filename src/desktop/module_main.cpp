#include <cstdlib>
#include <string_view>

#include "desktop/desktop.h"
#include "base/log.h"
#include "installer/platform.h"
#include "printerprops/printerprops.h"

// The module's side: the program's log and bridge stand in for copies of its
// own, so that there is one of each in the process.
namespace qm {
namespace {
const desktop::HostServices* host = nullptr;
}  // namespace

namespace log {
void line(std::string_view message) { host->logLine(message); }

void fatal(std::string_view message) {
  line(message);
  std::_Exit(1);
}
}  // namespace log

namespace trayui {
Bridge& bridge() { return *host->bridge; }
}  // namespace trayui

}  // namespace qm

extern "C" [[gnu::visibility("default")]] const qm::desktop::ModuleApi* qm_desktop_module(
    const qm::desktop::HostServices* services) {
  using namespace qm;
  host = services;
  static const desktop::ModuleApi api{
      .desktopAvailable = trayui::DesktopAvailable,
      .run = trayui::Run,
      .openSettingsWindow = trayui::openSettingsWindow,
      .openLogFolder = trayui::openLogFolder,
      .pickFolder = trayui::pickFolder,
      .promptForSettings = printerprops::PromptForSettings,
      .askYesNo = installer::askYesNo,
  };
  return &api;
}
