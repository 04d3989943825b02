#pragma once

#include <functional>
#include <string>

#include "config/config.h"

namespace qm::worker {

// "Pair Again": forgets the shop identity, saves, and restarts so that the
// worker pairs afresh with the same key pair and settings. When the save
// fails the line is logged and the worker keeps running, its in-memory
// identity already cleared. Tests give a restart that returns.
void repair(config::Config& config, const std::string& configPath, const std::function<void()>& restart);

// With restartSelf: the OnRepair hook.
void repair(config::Config& config, const std::string& configPath);

}  // namespace qm::worker
