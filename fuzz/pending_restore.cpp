// The printer-restore marker left in the data directory.
#include <cstddef>
#include <cstdint>

#include "fuzz_home.h"
#include "printjob/pending_restore.h"

// Input that does not decode is passed over. A decoded marker must keep both fields through
// encoding and decoding; the text itself may change, since only the fields are compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto marker = qm::printjob::decodePendingRestore(qm::fuzz::text(data, size));
  if (!marker) return 0;
  auto again = qm::printjob::decodePendingRestore(qm::printjob::encodePendingRestore(*marker));
  if (!again || again->PrinterName != marker->PrinterName || again->DevModeBase64 != marker->DevModeBase64) {
    qm::fuzz::broken("marker changed through a write");
  }
  return 0;
}
