/*
 * Builds a server-side WebSocket text frame in memory and computes its size without building it.
 * Both functions take the length-field width from the same helper, so they agree.
 */
#include "devcloud/frame.h"

#include <cstdint>

namespace qm::devcloud {
namespace {

// FIN bit plus opcode 1, text.
constexpr unsigned char kFinalText = 0x81;
constexpr std::size_t kShortLimit = 126;       // lengths below this fit in the second byte
constexpr std::size_t kMediumLimit = 0x10000;  // below this: marker 126 and two length bytes

// Counts the length bytes after the two-byte header: 200 bytes of payload need 2, making a frame
// of 204.
std::size_t lengthBytes(std::size_t payloadSize) {
  if (payloadSize < kShortLimit) return 0;
  return payloadSize < kMediumLimit ? 2 : 8;
}

}  // namespace

std::size_t textFrameSize(std::size_t payloadSize) { return 2 + lengthBytes(payloadSize) + payloadSize; }

std::string textFrame(std::string_view payload) {
  std::string frame;
  frame.reserve(textFrameSize(payload.size()));
  frame.push_back(static_cast<char>(kFinalText));
  const std::size_t extra = lengthBytes(payload.size());
  if (extra == 0) {
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(extra == 2 ? 126 : 127));
    const auto length = static_cast<std::uint64_t>(payload.size());
    // Writes the most significant byte first: a length of 200 gives 0x00, 0xC8.
    for (std::size_t i = extra; i-- > 0;) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  frame.append(payload);
  return frame;
}

}  // namespace qm::devcloud
