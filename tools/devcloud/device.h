#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "devcloud/registry.h"
#include "devcloud/request.h"

// Device-code pairing: a worker asks for a code, the merchant claims it in
// the shop's admin (here: the admin interface), the worker's polls learn the
// identity the claim created.
namespace qm::devcloud {

class DeviceCodes {
 public:
  explicit DeviceCodes(Registry& registry) : registry_(registry) {}

  HttpAnswer start(const HttpRequest& request);
  HttpAnswer poll(const HttpRequest& request);

  // Creates the worker (with the public key the start call carried) and
  // makes the next poll answer "claimed".
  Result<boost::json::object> claim(const std::string& code, const std::string& shop, const std::string& name);
  Status expire(const std::string& code);
  void setLifetime(std::int64_t seconds) { lifetimeSeconds_ = seconds; }
  // Every later code is claimed for shop as soon as it is issued (the demo
  // has no merchant to type it); an empty shop turns that off.
  Status setAutoClaim(const std::string& shop, const std::string& name);
  // The next count calls of "start" or "poll" answer status and body
  // instead of doing their work.
  Status inject(const std::string& endpoint, unsigned status, std::string body, std::int64_t count);
  boost::json::object json() const;

 private:
  struct Code {
    std::string code;
    std::string pollToken;
    std::string hostname;
    std::string publicKey;
    std::string startedAt;
    std::chrono::steady_clock::time_point expires;
    std::string status = "pending";
    std::int64_t workerId = 0;
    std::string shop;
    std::int64_t polls = 0;
  };
  struct Injection {
    unsigned status = 500;
    std::string body;
    std::int64_t remaining = 0;
  };

  std::optional<HttpAnswer> injected(const std::string& endpoint);
  Code* byCode(const std::string& code);

  Registry& registry_;
  std::vector<Code> codes_;  // in the order they were started
  std::map<std::string, Injection> injections_;
  std::int64_t lifetimeSeconds_ = 600;
  std::string autoClaimShop_;
  std::string autoClaimName_;
};

}  // namespace qm::devcloud
