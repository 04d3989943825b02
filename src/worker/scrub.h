#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/signal.h"
#include "worker/signals.h"

namespace qm::worker {

// How a scrub reaches the connection's background loop and ends the process;
// tests give their own signals, a short wait and a restart that returns.
struct ScrubSettings {
  Signal* request = &scrubRequestSignal;
  Signal* done = &scrubDoneSignal;
  std::chrono::milliseconds notifyWait{3000};
  std::function<void()> restart{};  // unset: restartSelf
};

// Takes this worker apart so that it starts again as a new, unpaired one.
class Scrubber {
 public:
  explicit Scrubber(ScrubSettings settings = {});

  // Asks the current connection to tell the cloud; true when the loop
  // reported its attempt (successful or not) within the wait.
  bool notifyCloud();
  // Tells the cloud, wipes the local secrets and restarts.
  void performScrubFlow(const std::string& configPath);
  // Wipes the local secrets and restarts.
  void performScrub(const std::string& configPath);

 private:
  const ScrubSettings settings_;
};

// With the process's signals and restartSelf: the page's Scrub hook. Does not
// return.
void performScrubFlow(const std::string& configPath);
void performScrub(const std::string& configPath);

// Deletes the configuration file, the key file and the last decrypted
// document, and leaves the marker that makes the next start sweep the rest.
// Failures are only logged.
void wipeLocalData(const std::string& configPath);

// The first step of every start, before the log is open: when a scrub left
// its marker, removes what that process could not (its log, the web view's
// data, the tray icon file) and then the marker. Silent.
void sweepScrubResidue();

}  // namespace qm::worker
