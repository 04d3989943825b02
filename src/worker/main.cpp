#include <cstdlib>

#include "worker/startup.h"

int main() {
  // Other tasks are never joined: the process ends as soon as the entry
  // returns, without running destructors under their feet.
  std::_Exit(qm::worker::runWorker());
}
