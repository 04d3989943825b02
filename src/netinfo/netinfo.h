#pragma once

#include <string>

namespace qm::netinfo {

// The PC's addresses learnt once per connection; each empty when unknown.
struct NetworkInfo {
  std::string LocalIPv4{};
  std::string LocalIPv6{};
  std::string PublicIPv4{};
  std::string PublicIPv6{};
};

// The source address the system would use to reach target ("a.b.c.d:port" or
// "[v6]:port") over network "udp4" or "udp6"; empty when there is no route.
// Nothing is sent.
std::string dialLocal(const std::string& network, const std::string& target);

// The address an echo service reports for us, validated and returned as
// received; empty on any failure. Bounded by 3 seconds.
std::string fetchPublicIP(const std::string& url);

// Whether text is a plain IPv4 (no leading zeros) or IPv6 (no zone,
// brackets or port) address.
bool isIPAddress(const std::string& text);

}  // namespace qm::netinfo
