#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>

#include "base/context.h"
#include "base/fd.h"
#include "base/http.h"
#include "base/text.h"

namespace qm::netinfo {
namespace {

constexpr std::chrono::milliseconds kLookupLimit{3000};
constexpr std::size_t kMaxBody = 64;

bool splitHostPort(const std::string& target, std::string& host, std::string& port) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

bool parsePort(const std::string& text, std::uint16_t& port) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool isIPAddress(const std::string& text) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  // glibc refuses leading zeros in IPv4 parts and zones in IPv6.
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

std::string dialLocal(const std::string& network, const std::string& target) {
  const int family = network == "udp6" ? AF_INET6 : AF_INET;
  std::string host, portText;
  std::uint16_t port = 0;
  if (!splitHostPort(target, host, portText) || !parsePort(portText, port)) return {};

  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return {};
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return {};
    len = sizeof(sockaddr_in6);
  }

  // Connecting a UDP socket only chooses the route; nothing is sent.
  Fd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return {};
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return {};

  char text[INET6_ADDRSTRLEN] = {};
  const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  if (!inet_ntop(family, src, text, sizeof text)) return {};
  return text;
}

std::string fetchPublicIP(const std::string& url) {
  http::Request request{.url = url, .timeout = kLookupLimit, .maxBody = kMaxBody};
  auto response = http::send(request, withTimeout(background(), kLookupLimit));
  if (!response || response->status != 200) return {};
  std::string address(text::trimSpace(response->body));
  return isIPAddress(address) ? address : std::string();
}

}  // namespace qm::netinfo
