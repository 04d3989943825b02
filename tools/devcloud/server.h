#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

// The network side of the local cloud: the main port (WebSocket endpoint,
// echo, device pairing, updates; on 127.0.0.1 and ::1) and the admin port
// (127.0.0.1). Loopback only, one thread.
namespace qm::devcloud {

class Cloud;

struct ServerOptions {
  std::uint16_t port = 0;       // 0: any free port
  std::uint16_t adminPort = 0;  // 0: any free port
  // Both set: the main port also speaks TLS (wss, https); plain requests are
  // still accepted on it.
  std::string tlsCert;
  std::string tlsKey;
};

struct Listening {
  std::uint16_t port = 0;
  std::uint16_t adminPort = 0;
  bool ipv6 = false;  // ::1 answers on port too
  bool tls = false;
};

class Server {
 public:
  // cloud must outlive the server.
  explicit Server(Cloud& cloud);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<Listening> listen(const ServerOptions& options);
  // Serves until stop() or, when asked, SIGINT or SIGTERM.
  void run(bool stopOnSignals);
  // From any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::devcloud
