#include <chrono>

#include "trayui/bridge.h"

// The process's one bridge. The desktop module has no copy of its own: it is
// handed this one when it is loaded.
namespace qm::trayui {
namespace {
// Taken during static initialisation, before the entry does any work.
const auto processStart = std::chrono::system_clock::now();
}  // namespace

Bridge& bridge() {
  static Bridge instance(processStart);
  return instance;
}

}  // namespace qm::trayui
