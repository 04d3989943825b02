#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "base/ip_text.h"

namespace qm::ip {

// InetPtonA is strict like glibc (no octal or short IPv4 forms), unlike
// the older WSAStringToAddress.
std::optional<Bytes> parse(std::string_view text) {
  const std::string s(text);
  Bytes ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

}  // namespace qm::ip
