#include "worker/signals.h"

namespace qm::worker {

Signal printerRefreshSignal;
Signal statsRefreshSignal;
Signal scrubRequestSignal;
Signal scrubDoneSignal;

void requestStatsRefresh() { statsRefreshSignal.raise(); }

Status saveAndRequestPrinterReport(config::Config& config, const std::string& configPath) {
  if (auto saved = config::Save(configPath, config); !saved) return saved;
  printerRefreshSignal.raise();
  return {};
}

}  // namespace qm::worker
