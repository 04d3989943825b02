#include "worker/startup.h"

#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "build_config.h"
#include "config/config.h"
#include "keys/keys.h"
#include "worker/headless_host.h"
#include "worker/self.h"
#include "worker/single_instance.h"

namespace qm::worker {

void setupLogging() {
  auto dir = config::Dir();
  if (!dir) return;
  log::attachFile(files::join(*dir, "worker.log"));
}

int runWorker() {
  setupLogging();

  const bool relaunched = files::env("QUILLMARK_UPDATE_RELAUNCH") == "1";
  auto guard = acquireSingleInstance(relaunched);
  if (!guard) log::fatalf("single-instance mutex: {}", guard.error().text());
  if (*guard == InstanceGuard::HeldElsewhere) {
    log::line("another Quillmark Worker instance is already running -- exiting");
    return 0;
  }

  auto path = config::Path();
  if (!path) log::fatalf("config path: {}", path.error().text());
  auto loaded = config::Load(*path);
  if (!loaded) log::fatalf("config: {}", loaded.error().text());
  auto dir = config::Dir();
  if (!dir) log::fatalf("key dir: {}", dir.error().text());
  auto keyPair = keys::LoadOrGenerate(files::join(*dir, "worker.key"));
  if (!keyPair) log::fatalf("keypair: {}", keyPair.error().text());
  auto publicKey = keyPair->PublicKeyBase64();
  if (!publicKey) log::fatalf("public key: {}", publicKey.error().text());

  removeOldExecutable();

  log::print("Quillmark Worker {} started, data directory {}", build::kVersion, *dir);
  return runHeadlessHost([] {});
}

}  // namespace qm::worker
