#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "printers/printers.h"
#include "trayui/bridge.h"

// The settings window's printer operations: hide a printer from the shop and
// keep a print profile of the worker's own for it.
namespace qm::worker {

// One record per listed printer: "name", "hidden", "hasCustomProfile", and
// "state" (ready, printing, stopped (why), not accepting jobs) where the
// spooler gave one. Without states the list still comes.
Result<std::vector<boost::json::object>> getPrinterSettings(const config::Config& config);

using ListPrintersFn = std::function<Result<std::vector<std::string>>()>;
using QueueStatesFn = std::function<Result<std::map<std::string, printers::QueueState>>()>;
// As above over a given listing and states, for tests.
Result<std::vector<boost::json::object>> getPrinterSettings(const config::Config& config, const ListPrintersFn& list,
                                                            const QueueStatesFn& states);

// Saves and asks for a fresh printer report even when nothing changed.
Status setPrinterHidden(config::Config& config, const std::string& configPath, const std::string& printer,
                        bool hidden);

// The printer's settings dialog, given its owner window, the printer and the
// stored block; the accepted block, or nullopt when cancelled.
using PromptForSettingsFn = std::function<Result<std::optional<std::string>>(
    trayui::WindowHandleValue owner, const std::string& printer, const std::optional<std::string>& input)>;

// Opens the dialog on the stored profile and stores what the user accepts;
// the outcome reaches the page through the bridge.
void openPrinterPropertiesFlow(config::Config& config, const std::string& configPath, const std::string& printer,
                               trayui::Bridge& bridge, const PromptForSettingsFn& prompt);

Status clearPrinterPrintProfile(config::Config& config, const std::string& configPath, const std::string& printer);

}  // namespace qm::worker
