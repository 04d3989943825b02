#include <cstdlib>

#include "worker/startup.h"

int main(int argc, char** argv) {
  // Other tasks are never joined: the process ends as soon as the entry
  // returns, without running destructors under their feet.
  std::_Exit(qm::worker::runWorker({argv, static_cast<size_t>(argc)}));
}
