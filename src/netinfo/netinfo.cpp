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

// Length of the UTF-8 white-space character at s[i], or 0.
std::size_t spaceAt(const std::string& s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string trimSpace(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over one character: find its first byte.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = spaceAt(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  std::string address = trimSpace(response->body);
  return isIPAddress(address) ? address : std::string();
}

}  // namespace qm::netinfo
