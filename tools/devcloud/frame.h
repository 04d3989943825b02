#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A text message as the single unmasked frame a server puts on the wire
// (RFC 6455 section 5.2), for the misbehaviour that cuts a frame short.
namespace qm::devcloud {

std::string textFrame(std::string_view payload);
std::size_t textFrameSize(std::size_t payloadSize);

}  // namespace qm::devcloud
