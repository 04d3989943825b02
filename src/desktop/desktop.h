#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trayui/bridge.h"
#include "trayui/host.h"

// The desktop side of the program (tray, settings window, dialogs) is a
// module of its own, carried inside the executable and loaded only when a
// display is named: a print box without a screen never maps the desktop's
// libraries. The module and the program are built from the same sources in
// the same build; these are the calls between them.
namespace qm::desktop {

// What the program lends the module: its log and its one bridge.
struct HostServices {
  void (*logLine)(std::string_view message) = nullptr;
  trayui::Bridge* bridge = nullptr;
};

// The module's calls, each as its header in trayui, printerprops and
// installer describes it.
struct ModuleApi {
  bool (*desktopAvailable)() = nullptr;
  int (*run)(trayui::Callbacks callbacks) = nullptr;
  void (*openSettingsWindow)() = nullptr;
  void (*openLogFolder)() = nullptr;
  std::string (*pickFolder)(const std::string& title) = nullptr;
  Result<std::optional<std::string>> (*promptForSettings)(std::uintptr_t owner, const std::string& printer,
                                                          const std::optional<std::string>& input) = nullptr;
  bool (*askYesNo)(const std::string& title, const std::string& text) = nullptr;
};

// The module's one exported symbol: takes the services (kept for the life of
// the process) and returns its calls.
using ModuleEntry = const ModuleApi* (*)(const HostServices* services);
inline constexpr const char* kModuleEntry = "qm_desktop_module";

// The module, loaded on the first call that finds a display named; null
// without one, or when it cannot be loaded (the log says why, once).
const ModuleApi* module();

}  // namespace qm::desktop
