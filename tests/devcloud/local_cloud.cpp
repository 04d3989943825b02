/*
 * Runs a cloud and its server inside the test process, with the server loop on its own thread, and
 * wraps blocking loopback requests to the admin and main ports. Transport errors are recorded as
 * test failures and give an empty result, so a test carries on after them.
 */
#include "local_cloud.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

LocalCloud::LocalCloud(const qm::devcloud::CloudOptions& options, const qm::devcloud::ServerOptions& server)
    : cloud_(options), server_(cloud_) {
  if (auto loaded = cloud_.load(); !loaded) {
    ADD_FAILURE() << loaded.error().message;
    // A recorded failure doesn't stop a constructor, and the test would go on without a working
    // server.
    std::abort();
  }
  auto listening = server_.listen(server);
  if (!listening) {
    ADD_FAILURE() << listening.error().message;
    std::abort();
  }
  listening_ = *listening;
  // Started last, so the ports are already stored before the server loop runs.
  thread_ = std::thread([this] { server_.run(false); });
}

LocalCloud::~LocalCloud() {
  // Must come before the join, which waits for run() to return.
  server_.stop();
  thread_.join();
}

boost::json::value LocalCloud::admin(const std::string& method, const std::string& path,
                                     const boost::json::value& body, long expectedStatus) {
  const std::string url = "http://127.0.0.1:" + std::to_string(listening_.adminPort);
  // A null value means no body, unlike an empty object, which is sent as {}.
  auto reply = qm::devcloud::loopbackRequest(url, method, path, body.is_null() ? "" : boost::json::serialize(body));
  if (!reply) {
    ADD_FAILURE() << reply.error().message;
    return {};
  }
  EXPECT_EQ(reply->status, expectedStatus) << method << " " << path << ": " << reply->body;
  boost::system::error_code ec;
  auto value = boost::json::parse(reply->body, ec);
  EXPECT_FALSE(ec) << reply->body;
  return value;
}

qm::devcloud::AdminReply LocalCloud::http(const std::string& method, const std::string& target,
                                          const std::string& body, bool ipv6) {
  const std::string url = (ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(listening_.port);
  auto reply = qm::devcloud::loopbackRequest(url, method, target, body);
  if (!reply) {
    ADD_FAILURE() << reply.error().message;
    return {};
  }
  return *reply;
}

void LocalCloud::addAlphaShop(const std::string& workerPublicKey) {
  admin("POST", "/shops", {{"domain", "alpha.example"}, {"name", "Alpha Shop"}});
  boost::json::object worker{
      {"shop", "alpha.example"}, {"workerId", 7}, {"connectionToken", "tok-7"}, {"name", "Front desk"}};
  // Without a key the field is left out altogether.
  if (!workerPublicKey.empty()) worker["publicKey"] = workerPublicKey;
  admin("POST", "/workers", worker);
}
