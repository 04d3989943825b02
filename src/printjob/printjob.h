#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Printing one document on one printer through the system's print client,
// optionally with a print profile that is the printer's default only for the
// length of that print.
namespace qm::printjob {

// Hands the document to the printer with its current defaults (`lp`, under
// a 90-second limit). Failures: "no printer specified", or
// "lp: cause (the client's output)".
Status Print(const std::string& document, const std::string& printer);

// Print with the profile (a settings block of printerprops) swapped in as
// the printer's default and the previous default put back on every way out.
// While the swap is in force a marker in dataDir records the previous
// default, so that ReconcileStartup can put it back after a crash. An empty
// profile prints with the defaults as they are, touching nothing.
Status PrintWithSettings(const std::string& dataDir, const std::string& document, const std::string& printer,
                         std::string_view profile);

// Puts back a default that a previous run left swapped, and removes its
// marker once that succeeded. Logs what it finds; never fails.
void ReconcileStartup(const std::string& dataDir);

}  // namespace qm::printjob
