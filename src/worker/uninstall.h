#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "worker/scrub.h"

namespace qm::worker {

// How the uninstall reaches the cloud, removes the program and ends the
// process; tests give their own signals, removal and an exit that returns.
struct UninstallSettings {
  ScrubSettings scrub{};
  std::function<Status()> uninstall{};  // unset: installer::Uninstall
  std::function<void()> exit{};         // unset: end the process with status 0
};

// The page's Uninstall hook: tells the cloud, wipes the local secrets, turns
// autostart off, starts the delayed removal of the program and its data, and
// ends the process. When the removal cannot be started it logs why and
// returns; the secrets are gone by then.
void uninstallFlow(const std::string& configPath, const UninstallSettings& settings);
void uninstallFlow(const std::string& configPath);

}  // namespace qm::worker
