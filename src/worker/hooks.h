#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "trayui/host.h"

namespace qm::worker {

// The settings window's hooks into the agent: every one the window offers,
// over the process's one settings record and its file.
trayui::Callbacks buildCallbacks(config::Config& config, const std::string& configPath,
                                 std::function<void()> runAgent);

}  // namespace qm::worker
