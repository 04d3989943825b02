#pragma once

#include <span>

namespace qm::worker {

// The process entry, given the command line: decides whether this process
// runs at all (an uninstall, an install handing over to the installed copy,
// a second instance), sets up the log, loads the local state and hands the
// main thread to the host. Returns the exit status; fatal steps end the
// process with status 1, an install that handed over with status 0.
int runWorker(std::span<char* const> args);

// Points the log at the data directory's worker.log as well as standard
// error; when either cannot be had the log stays on standard error.
void setupLogging();

}  // namespace qm::worker
