// The update channel's version manifest.
#include <cstddef>
#include <cstdint>

#include "fuzz_home.h"
#include "selfupdate/selfupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = qm::selfupdate::decodeManifest(qm::fuzz::text(data, size));
  // A version text of any shape is compared without harm.
  if (manifest) (void)qm::selfupdate::IsNewer("0.8.9", manifest->Version);
  return 0;
}
