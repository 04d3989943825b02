#include "trayui/on_ready.h"

#include <thread>
#include <utility>

namespace qm::trayui {

void startOnReady(std::shared_ptr<Signal> ready, std::function<void()> onReady) {
  if (!onReady) return;
  std::thread([ready = std::move(ready), onReady = std::move(onReady)] {
    Signal* const windowReady[] = {ready.get()};
    waitAny(windowReady, kNoDeadline, background());
    onReady();
  }).detach();
}

}  // namespace qm::trayui
