#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wsclient/url.h"

namespace qm::wsclient {

// The proxy variables of the environment, read the way Go's HTTP client
// reads them: the upper-case name first, then the lower-case one.
struct ProxySettings {
  std::string httpProxy;   // for ws://
  std::string httpsProxy;  // for wss://
  std::string noProxy;

  static ProxySettings fromEnvironment();
};

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  // The Proxy-Authorization value ("Basic " and base64 of user:password,
  // both percent-decoded) when the proxy URL names a user; else empty. It is
  // a secret: no log line or error text may carry it.
  std::string authorization{};

  bool operator==(const ProxyEndpoint&) const = default;
};

// The HTTP proxy whose CONNECT tunnel reaches url, or nullopt for a direct
// connection. localhost and loopback addresses are never proxied; noProxy
// lists "*", host names (which match their subdomains too), ".suffix",
// "*.suffix", IP addresses and CIDR ranges, each optionally with ":port".
// A proxy given without a scheme is taken as http://; other schemes fail.
// Error texts show the proxy URL without its user information.
Result<std::optional<ProxyEndpoint>> proxyFor(const WsUrl& url, const ProxySettings& settings);

// Whether the noProxy list sends host:port direct.
bool bypassesProxy(std::string_view host, std::uint16_t port, std::string_view noProxy);

}  // namespace qm::wsclient
