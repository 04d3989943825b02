#include "worker/repair.h"

#include "base/log.h"
#include "worker/self.h"

namespace qm::worker {

void repair(config::Config& config, const std::string& configPath, const std::function<void()>& restart) {
  config.ClearIdentity();
  if (auto saved = config::Save(configPath, config); !saved) {
    log::print("repair: failed to clear config: {}", saved.error().text());
    return;
  }
  restart();
}

void repair(config::Config& config, const std::string& configPath) { repair(config, configPath, restartSelf); }

}  // namespace qm::worker
