#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// The marker that records a printer's own default while a print profile
// stands in for it: one compact JSON object in the data directory, present
// only while the swap is in force or after putting the default back failed.
namespace qm::printjob {

inline constexpr std::string_view kPendingRestoreFile = "pending-printer-restore.json";

struct PendingRestore {
  std::string PrinterName;
  std::string DevModeBase64;  // the previous default's settings block, standard base64
};

// {"printerName":"…","devModeBase64":"…"}
std::string encodePendingRestore(const PendingRestore& marker);
// Other members are ignored and a missing one reads as empty.
Result<PendingRestore> decodePendingRestore(std::string_view json);

// Writes the marker whole (0600). A marker already there is kept and the
// call fails: it holds a default that has not been put back yet.
Status recordPendingRestore(const std::string& dataDir, const std::string& printer, std::string_view settings);

// Removes the marker; a missing one is fine and any other failure is logged.
void clearPendingRestore(const std::string& dataDir);

}  // namespace qm::printjob
