#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::wsclient {

// Where one upgrade request goes.
struct WsUrl {
  bool tls = false;
  std::string host;  // IPv6 addresses without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query as the request line carries them

  // host, bracketed when it is an IPv6 address, with ":port" unless the
  // port is the scheme's default: the Host header and the proxy's target.
  [[nodiscard]] std::string authority(bool withDefaultPort = false) const;
  [[nodiscard]] std::string text() const;
};

// ws and wss URLs (http and https are taken as their WebSocket twins, since
// redirects speak HTTP). User information is ignored; the fragment dropped.
Result<WsUrl> parseWsUrl(std::string_view url);

// The URL a redirect's Location header points to, read against base.
Result<WsUrl> resolveRedirect(const WsUrl& base, std::string_view location);

}  // namespace qm::wsclient
