#pragma once

namespace qm::worker {

// Deletes the executable an update left behind (path + ".old"); silent.
void removeOldExecutable();
// Deletes a download an interrupted update left behind (path + ".update");
// silent.
void removeLeftoverDownload();

// Starts this executable afresh (no arguments, same environment and working
// directory, marked as a relaunch so that it waits for this process's
// instance lock) and ends this process at once with status 0; status 1 when
// the executable's path cannot be found.
[[noreturn]] void restartSelf();

}  // namespace qm::worker
