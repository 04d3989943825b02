#pragma once

namespace qm::worker {

// The process entry: decides whether this process runs at all, sets up the
// log, loads the local state and hands the main thread to the host.
// Returns the exit status; fatal steps end the process with status 1.
int runWorker();

// Points the log at the data directory's worker.log as well as standard
// error; when either cannot be had the log stays on standard error.
void setupLogging();

}  // namespace qm::worker
