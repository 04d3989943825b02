#include "worker/self.h"

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "selfupdate/selfupdate.h"

namespace qm::worker {

void removeOldExecutable() {
  if (auto exe = process::executablePath()) (void)files::remove(*exe + ".old");
}

void removeLeftoverDownload() {
  if (auto exe = process::executablePath()) selfupdate::RemoveLeftoverDownload(*exe);
}

void restartSelf() {
  auto exe = process::executablePath();
  if (!exe) std::_Exit(1);
  // The new copy may start before this one has let go of the instance lock;
  // told it is a relaunch, it waits for the lock instead of giving up.
  (void)process::startDetached(
      process::Command{.argv = {*exe}, .extraEnv = {{"QUILLMARK_UPDATE_RELAUNCH", "1"}}});
  std::_Exit(0);
}

}  // namespace qm::worker
