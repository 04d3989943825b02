#include "printers/printers.h"

namespace qm::printers {

std::string reasonOf(const QueueState& state) { return state.reason.empty() ? "no reason given" : state.reason; }

std::string describe(const QueueState& state) {
  if (!state.acceptingJobs) return "not accepting jobs";
  switch (state.activity) {
    case QueueState::Activity::Printing:
      return "printing";
    case QueueState::Activity::Stopped:
      return "stopped (" + reasonOf(state) + ")";
    case QueueState::Activity::Idle:
      break;
  }
  return "ready";
}

}  // namespace qm::printers
