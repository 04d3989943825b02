#pragma once

#include <functional>
#include <memory>

#include "base/signal.h"

namespace qm::trayui {

// Starts onReady on a task of its own once ready is raised (the settings
// window is ready or has failed to appear); nothing when onReady is empty.
void startOnReady(std::shared_ptr<Signal> ready, std::function<void()> onReady);

}  // namespace qm::trayui
