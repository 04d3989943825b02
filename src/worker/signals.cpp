#include "worker/signals.h"

namespace qm::worker {

Signal printerRefreshSignal;
Signal statsRefreshSignal;
Signal scrubRequestSignal;
Signal scrubDoneSignal;

void requestStatsRefresh() { statsRefreshSignal.raise(); }

}  // namespace qm::worker
