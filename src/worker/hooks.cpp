#include "worker/hooks.h"

#include "build_config.h"
#include "printerprops/printerprops.h"
#include "trayui/bridge.h"
#include "trayui/host.h"
#include "worker/download_folders.h"
#include "worker/pairing.h"
#include "worker/printer_settings.h"
#include "worker/repair.h"
#include "worker/scrub.h"
#include "worker/self.h"
#include "worker/signals.h"
#include "worker/uninstall.h"
#include "worker/update.h"

namespace qm::worker {

trayui::Callbacks buildCallbacks(config::Config& config, const std::string& configPath,
                                 std::function<void()> runAgent) {
  config::Config* cfg = &config;
  const std::string path = configPath;
  return trayui::Callbacks{
      .OnReady = std::move(runAgent),
      .OnRepair = [cfg, path] { repair(*cfg, path); },
      .OnRestart = [] { restartSelf(); },
      .Version = std::string(build::kVersion),
      .GetPrinterSettings = [cfg] { return getPrinterSettings(*cfg); },
      .SetPrinterHidden = [cfg, path](const std::string& printer,
                                      bool hidden) { return setPrinterHidden(*cfg, path, printer, hidden); },
      .OpenPrinterProperties =
          [cfg, path](const std::string& printer) {
            openPrinterPropertiesFlow(*cfg, path, printer, trayui::bridge(), printerprops::PromptForSettings);
          },
      .ClearPrinterProperties =
          [cfg, path](const std::string& printer) { return clearPrinterPrintProfile(*cfg, path, printer); },
      .GetAutoUpdate = [cfg] { return cfg->GetAutoUpdate(); },
      .SetAutoUpdate =
          [cfg, path](bool enabled) {
            cfg->SetAutoUpdateField(enabled);
            return config::Save(path, *cfg);
          },
      .CheckForUpdates = [cfg] { checkForUpdatesManual(*cfg); },
      .Scrub = [path] { performScrubFlow(path); },
      .RequestStats = requestStatsRefresh,
      .OnConnectStore = [] { connectStoreFlow(); },
      .GetDownloadPaths = [cfg]() -> Result<std::vector<trayui::Record>> { return getDownloadPathsUI(*cfg); },
      .AddDownloadPath = [cfg, path](
                             const std::string& name,
                             const std::string& folder) { return addDownloadPathFlow(*cfg, path, name, folder); },
      .RemoveDownloadPath = [cfg, path](const std::string& name) { return removeDownloadPathFlow(*cfg, path, name); },
      .PickFolder =
          [] {
            pickFolderFlow(trayui::bridge(),
                           [] { return trayui::pickFolder("Choose a folder Quillmark can save documents into"); });
          },
      .Uninstall = [path] { uninstallFlow(path); },
  };
}

}  // namespace qm::worker
