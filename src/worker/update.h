#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "build_config.h"
#include "config/config.h"
#include "trayui/bridge.h"

namespace qm::worker {

// The product's update settings; tests give their own release key, a short
// interval, a place for the executable and a way to stop the loop.
struct UpdateSettings {
  std::string releasePublicKey = build::kReleasePublicKey;
  std::chrono::milliseconds autoCheckInterval = std::chrono::hours(6);
  std::function<Result<std::string>()> executablePath{};  // unset: this process's
  Context stop{};  // ends autoUpdateLoop; the product never ends it
};

// Drives the self-update: one check at a time in the whole process.
class Updater {
 public:
  explicit Updater(UpdateSettings settings = {});

  // The status text for the user, or the error. After a successful update it
  // does not return: the new executable runs and this process exits with 0.
  Result<std::string> checkForUpdatesNow(const std::string& baseUrl);
  // A check at every interval while automatic updates are on; the first one
  // comes one interval after the start.
  void autoUpdateLoop(const config::Config& config);
  // A check whatever the automatic setting; the outcome goes to the page.
  void checkForUpdatesManual(const config::Config& config, trayui::Bridge& bridge);

 private:
  const UpdateSettings settings_;
};

// With the build's settings and the process's bridge: the start-up task and
// the settings page's CheckForUpdates hook.
void autoUpdateLoop(const config::Config& config);
void checkForUpdatesManual(const config::Config& config);

}  // namespace qm::worker
