#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"
#include "netinfo/netinfo.h"
#include "printers/printers.h"
#include "trayui/bridge.h"
#include "wsclient/wsclient.h"

namespace qm::worker {

// What a job handler answers; the reason is sent only on failure.
struct JobResult {
  bool success = false;
  std::string reason{};
};

// The agent's collaborators from other parts of the worker.
struct AgentHooks {
  std::function<Result<printers::Report>(const config::Config&)> buildPrinterReport{};
  std::function<JobResult(const std::string& shopPublicKey, const keys::KeyPair&, config::Config&,
                          wsclient::ServerMessage&)>
      handleJob{};
  // First-time pairing by device code; absent where this build cannot pair.
  std::function<Status(config::Config&, const std::string& configPath, const std::string& publicKey)>
      pairViaDeviceCode{};
};

// Where the addresses are learnt; build settings in the product.
struct ProbeSettings {
  std::string ipv4Target{};
  std::string ipv6Target{};
  std::string ipv4EchoUrl{};
  std::string ipv6EchoUrl{};
};

// The product's waits; tests shorten them.
struct AgentTiming {
  std::chrono::milliseconds reconnectWait{5000};
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds jobResultLimit{5000};
  std::chrono::milliseconds scrubSendLimit{5000};
  std::chrono::milliseconds pongLimit{wsclient::kPongLimit};
};

// Keeps the worker connected to the cloud: one connection after another,
// each with a message loop (jobs, statistics) and a background loop (pings,
// refreshes, the scrub notice).
class Agent {
 public:
  Agent(config::Config& config, std::string configPath, std::string publicKey, const keys::KeyPair& keyPair,
        trayui::Bridge& bridge, AgentHooks hooks, ProbeSettings probes, AgentTiming timing = {});

  // Waits for the background loops of ended connections.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Never returns while connections can be made; returns only when
  // first-time pairing fails.
  void runAgent();
  // One connection from dial to loss; returns the error that ended it.
  Status runOnce();

 private:
  Result<std::unique_ptr<wsclient::Client>> dialAndHandshake(const config::Identity& id, const std::string& url);
  netinfo::NetworkInfo probeAddresses();
  Status messageLoop(wsclient::Client& client, const std::string& shopPublicKey);
  void backgroundLoop(const Context& ctx, wsclient::Client& client, const netinfo::NetworkInfo& addresses);
  Status sendPrinters(const Context& ctx, wsclient::Client& client, const netinfo::NetworkInfo& addresses,
                      const Result<printers::Report>& listing);

  config::Config& config_;
  const std::string configPath_;
  const std::string publicKey_;
  const keys::KeyPair& keyPair_;
  trayui::Bridge& bridge_;
  const AgentHooks hooks_;
  const ProbeSettings probes_;
  const AgentTiming timing_;
  // Background loops still running: one may be inside a printer listing
  // long after its connection ended.
  std::mutex loopsMutex_;
  std::condition_variable loopEnded_;
  int loopsRunning_ = 0;
};

// The %+v form of a message for the log, with the connection token's value
// left out: at most its first 200 bytes, quoted (%q) so that no text from the
// cloud can flood the log or start a line of its own; "..." marks a cut.
std::string describeMessage(const wsclient::ServerMessage& message);

}  // namespace qm::worker
