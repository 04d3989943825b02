#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "devcloud/admin_client.h"
#include "devcloud/cloud.h"
#include "devcloud/server.h"

// The local cloud served in-process on free loopback ports, for the length
// of one test.
class LocalCloud {
 public:
  explicit LocalCloud(const qm::devcloud::CloudOptions& options = {}, const qm::devcloud::ServerOptions& server = {});
  ~LocalCloud();

  std::uint16_t port() const { return listening_.port; }
  bool hasIpv6() const { return listening_.ipv6; }

  // An admin call that must answer expectedStatus; its JSON answer.
  boost::json::value admin(const std::string& method, const std::string& path, const boost::json::value& body = {},
                           long expectedStatus = 200);
  // A request to the main port.
  qm::devcloud::AdminReply http(const std::string& method, const std::string& target, const std::string& body = {},
                                bool ipv6 = false);

  // A shop "alpha.example" ("Alpha Shop") with worker 7, token "tok-7",
  // named "Front desk", whose key is workerPublicKey (may be empty).
  void addAlphaShop(const std::string& workerPublicKey = {});

 private:
  qm::devcloud::Cloud cloud_;
  qm::devcloud::Server server_;
  qm::devcloud::Listening listening_;
  std::thread thread_;
};

// Polls the admin interface until pred holds for GET path, or fails the test.
template <typename Pred>
boost::json::value waitForAdmin(LocalCloud& cloud, const std::string& path, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    boost::json::value value = cloud.admin("GET", path);
    if (pred(value) || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
