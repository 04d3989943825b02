// Plays the worker's executable in the update tests: one check for updates
// against the cloud at argv[1], trusting the release key argv[2]. A check
// that updates never returns here; any other outcome is printed and ends
// the program with status 3.
#include <cstdio>

#include "worker/update.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qm::worker::Updater updater(qm::worker::UpdateSettings{.releasePublicKey = argv[2]});
  auto checked = updater.checkForUpdatesNow(argv[1]);
  std::fprintf(stderr, "check returned: %s\n", checked ? checked->c_str() : checked.error().text().c_str());
  return 3;
}
