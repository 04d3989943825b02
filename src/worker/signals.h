#pragma once

#include "base/signal.h"

namespace qm::worker {

// The only links from user actions to the current connection's background
// loop. Static objects, so they exist before start-up does anything.
extern Signal printerRefreshSignal;
extern Signal statsRefreshSignal;
extern Signal scrubRequestSignal;
extern Signal scrubDoneSignal;

// The statistics button: ask the current connection for fresh numbers.
void requestStatsRefresh();

}  // namespace qm::worker
