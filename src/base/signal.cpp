#include "base/signal.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace qm {
namespace {

struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
};

// Never destroyed: detached tasks may still raise signals while the process exits.
Hub& hub() {
  static auto* shared = new Hub;
  return *shared;
}

}  // namespace

void Signal::raise() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (std::exchange(pending_, true)) return;
  h.changed.notify_all();
}

bool Signal::tryTake() {
  std::lock_guard lock(hub().mutex);
  return std::exchange(pending_, false);
}

WaitResult waitAny(std::span<Signal* const> signals, Context::Clock::time_point deadline, const Context& ctx) {
  Hub& h = hub();
  bool ended = false;  // guarded by the hub's mutex
  // Registered before the lock is taken, and released after it is dropped:
  // the callback takes the lock, and runs at once when ctx has already ended.
  auto wakeOnEnd = ctx.onDone([&] {
    std::lock_guard lock(h.mutex);
    ended = true;
    h.changed.notify_all();
  });
  std::unique_lock lock(h.mutex);
  for (;;) {
    if (ended) return {Wake::ContextDone};
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (std::exchange(signals[i]->pending_, false)) return {Wake::Taken, i};
    }
    if (deadline == kNoDeadline) {
      h.changed.wait(lock);
    } else if (Context::Clock::now() >= deadline) {
      return {Wake::Deadline};
    } else {
      h.changed.wait_until(lock, deadline);
    }
  }
}

}  // namespace qm
