#pragma once

#include <cstddef>
#include <span>

#include "base/context.h"

namespace qm {

enum class Wake { Taken, Deadline, ContextDone };

struct WaitResult {
  Wake wake;
  std::size_t index = 0;  // of the signal taken, when wake is Taken
};

class Signal;

inline constexpr Context::Clock::time_point kNoDeadline = Context::Clock::time_point::max();

// Takes the first pending signal of the list, waiting for one until the
// deadline or the end of ctx. An ended context wins over pending signals,
// which then stay pending for the next waiter.
WaitResult waitAny(std::span<Signal* const> signals, Context::Clock::time_point deadline, const Context& ctx);

// A queue of capacity one carrying no data: raising while one is pending is
// dropped, so any number of raises before a take collapse into one. All
// signals share one lock so that waitAny can watch several at once.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Never blocks.
  void raise();
  // Takes the pending signal, if any, without blocking.
  bool tryTake();

 private:
  friend WaitResult waitAny(std::span<Signal* const>, Context::Clock::time_point, const Context&);
  bool pending_ = false;  // guarded by the shared lock
};

}  // namespace qm
