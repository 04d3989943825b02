#include "worker/self.h"

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"

namespace qm::worker {

void removeOldExecutable() {
  if (auto exe = process::executablePath()) (void)files::remove(*exe + ".old");
}

void restartSelf() {
  auto exe = process::executablePath();
  if (!exe) std::_Exit(1);
  (void)process::startDetached(process::Command{.argv = {*exe}});
  std::_Exit(0);
}

}  // namespace qm::worker
