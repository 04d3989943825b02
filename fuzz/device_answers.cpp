// The pairing service's two answers; the first byte picks which.
#include <cstddef>
#include <cstdint>

#include "devicepair/devicepair.h"
#include "fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto answer = qm::fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    (void)qm::devicepair::decodePollAnswer(answer);
  } else {
    (void)qm::devicepair::decodeStartAnswer(answer);
  }
  return 0;
}
