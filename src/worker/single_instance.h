#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace qm::worker {

struct InstanceGuardTiming {
  std::chrono::milliseconds retryEvery{200};
  std::chrono::milliseconds relaunchWait{15000};
};

enum class InstanceGuard { Acquired, HeldElsewhere };

// The per-user lock that keeps one worker running. The lock stays held, and
// its descriptor open, for the life of the process. A copy started by an
// update (waitForOldInstance) retries while the old copy is still exiting.
Result<InstanceGuard> acquireSingleInstance(bool waitForOldInstance, InstanceGuardTiming timing = {});

// Where the lock lives: $XDG_RUNTIME_DIR, else the temporary directory with
// the user id in the name.
std::string singleInstanceLockPath();

}  // namespace qm::worker
