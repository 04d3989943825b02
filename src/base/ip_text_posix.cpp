#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/ip_text.h"

namespace qm::ip {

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
