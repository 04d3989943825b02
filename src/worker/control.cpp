#include "worker/control.h"

namespace qm::worker {

std::string answerControlCommand(std::string_view line, const ControlActions& actions) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line == kShowCommand) {
    if (actions.show) actions.show();
    return "ok";
  }
  if (line == kStatusCommand) return actions.status ? actions.status() : std::string("error: no status here");
  return "error: unknown command";
}

}  // namespace qm::worker
