#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::ip {

// An address in 16 bytes; IPv4 in its IPv4-mapped IPv6 form so that both
// families compare alike.
using Bytes = std::array<std::uint8_t, 16>;

// The system's strict reading of a plain address: IPv4 in dotted decimal
// with no leading zeros, IPv6 with no zone, brackets or port.
std::optional<Bytes> parse(std::string_view text);

}  // namespace qm::ip
