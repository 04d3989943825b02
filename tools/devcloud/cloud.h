#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "devcloud/device.h"
#include "devcloud/hub.h"
#include "devcloud/registry.h"
#include "devcloud/release.h"
#include "devcloud/request.h"

// The whole stand-in cloud, free of any network code: the server hands it
// WebSocket events and HTTP requests and writes back what it answers. Used
// from one thread only.
namespace qm::devcloud {

struct CloudOptions {
  std::string stateDir;
  std::string releaseDir;
  std::string releaseKey;
};

// How /echo/ip answers callers of one address family.
struct EchoSetting {
  std::string mode = "address";  // "address", "status", "body" or "stall"
  unsigned status = 200;
  std::string body;
  std::int64_t stallMs = 5000;
};

class Cloud {
 public:
  explicit Cloud(const CloudOptions& options);

  Status load();
  Hub& hub() { return hub_; }

  // The main port: echo, device pairing, update manifest and download.
  HttpAnswer serveHttp(const HttpRequest& request);
  // The admin port.
  HttpAnswer serveAdmin(const HttpRequest& request);

  // The shop named by a WebSocket upgrade's target, or nothing when the
  // target is not the worker endpoint.
  static std::optional<std::string> connectShop(std::string_view target);

 private:
  HttpAnswer echo(const HttpRequest& request) const;
  HttpAnswer adminPost(const std::string& path, Fields& fields);
  HttpAnswer adminGet(const Target& target);
  HttpAnswer addWorker(Fields& fields);
  HttpAnswer sendJob(Fields& fields);
  HttpAnswer setSwitches(Fields& fields);
  HttpAnswer setEcho(Fields& fields);
  HttpAnswer setRelease(Fields& fields);
  HttpAnswer misbehave(const std::string& path, Fields& fields);
  boost::json::object workerDetail(const Worker& worker) const;
  boost::json::object echoJson() const;

  Registry registry_;
  Hub hub_;
  DeviceCodes devices_;
  Releases releases_;
  std::array<EchoSetting, 2> echo_;  // IPv4, IPv6
};

}  // namespace qm::devcloud
