#include "worker/printer_settings.h"

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "printers/printers.h"
#include "worker/signals.h"

namespace qm::worker {

Result<std::vector<boost::json::object>> getPrinterSettings(const config::Config& config) {
  return getPrinterSettings(config, printers::List, printers::QueueStates);
}

Result<std::vector<boost::json::object>> getPrinterSettings(const config::Config& config, const ListPrintersFn& list,
                                                            const QueueStatesFn& states) {
  auto names = list();
  if (!names) return std::unexpected(names.error());
  const auto known = states().value_or(std::map<std::string, printers::QueueState>{});
  const auto hiddenList = config.GetHiddenPrinters();
  const std::set<std::string> hidden(hiddenList.begin(), hiddenList.end());
  std::vector<boost::json::object> records;
  records.reserve(names->size());
  for (const auto& name : *names) {
    boost::json::object record{
        {"name", name}, {"hidden", hidden.contains(name)}, {"hasCustomProfile", config.HasPrinterProfile(name)}};
    if (auto it = known.find(name); it != known.end()) record["state"] = printers::describe(it->second);
    records.push_back(std::move(record));
  }
  return records;
}

Status setPrinterHidden(config::Config& config, const std::string& configPath, const std::string& printer,
                        bool hidden) {
  const auto current = config.GetHiddenPrinters();
  std::set<std::string> names(current.begin(), current.end());
  if (hidden) {
    names.insert(printer);
  } else {
    names.erase(printer);
  }
  config.SetHiddenPrinters({names.begin(), names.end()});
  return saveAndRequestPrinterReport(config, configPath);
}

void openPrinterPropertiesFlow(config::Config& config, const std::string& configPath, const std::string& printer,
                               trayui::Bridge& bridge, const PromptForSettingsFn& prompt) {
  std::optional<std::string> input;
  if (auto stored = config.GetPrinterProfile(printer)) {
    // A profile that no longer decodes is as good as none.
    if (auto bytes = base64::decode(*stored)) input = std::move(*bytes);
  }
  auto outcome = prompt(bridge.WindowHandle(), printer, input);
  if (!outcome) {
    log::print("open printer properties for {} failed: {}", quote::quote(printer), outcome.error().text());
    bridge.ShowPrinterPropertiesResult(printer, false, "Couldn't open printer settings: " + outcome.error().text());
    return;
  }
  if (!*outcome) {
    bridge.ShowPrinterPropertiesResult(printer, false, "");
    return;
  }
  config.SetPrinterProfile(printer, base64::encode(**outcome));
  if (auto saved = config::Save(configPath, config); !saved) {
    log::print("save print profile for {} failed: {}", quote::quote(printer), saved.error().text());
    bridge.ShowPrinterPropertiesResult(printer, false, "Saved settings but failed to persist: " + saved.error().text());
    return;
  }
  log::print("saved Quillmark-specific print profile for {}", quote::quote(printer));
  bridge.ShowPrinterPropertiesResult(printer, true, "");
}

Status clearPrinterPrintProfile(config::Config& config, const std::string& configPath, const std::string& printer) {
  config.DeletePrinterProfile(printer);
  return config::Save(configPath, config);
}

}  // namespace qm::worker
