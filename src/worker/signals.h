#pragma once

#include <string>

#include "base/result.h"
#include "base/signal.h"
#include "config/config.h"

namespace qm::worker {

// The only links from user actions to the current connection's background
// loop. Static objects, so they exist before start-up does anything.
extern Signal printerRefreshSignal;
extern Signal statsRefreshSignal;
extern Signal scrubRequestSignal;
extern Signal scrubDoneSignal;

// Saves the settings and, once they are on disk, asks the current connection
// for a fresh printer report; a failed save is returned and asks nothing.
Status saveAndRequestPrinterReport(config::Config& config, const std::string& configPath);

// The statistics button: ask the current connection for fresh numbers.
void requestStatsRefresh();

}  // namespace qm::worker
