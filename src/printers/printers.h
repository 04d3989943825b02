#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "wsclient/wsclient.h"

namespace qm::config {
class Config;
}

// The printers of this machine, as the cloud and the settings window see them.
namespace qm::printers {

// How long one enumeration may take as a whole, connecting included.
inline constexpr std::chrono::seconds kListBound{30};

// Printer names exactly as the system lists them, in its order. A machine
// without printers gives an empty list. Failures read "Get-Printer: cause".
Result<std::vector<std::string>> List();

// List under another bound; the bound itself is what tests exercise.
Result<std::vector<std::string>> listWithin(std::chrono::milliseconds bound);

struct Report {
  std::vector<wsclient::PrinterReport> printers;  // one per listed name, in list order
  std::vector<std::string> names;                 // the plain list
};

// Every listed printer, flagged hidden when its exact name is in the
// configuration's hidden list. List's error is returned unchanged.
Result<Report> buildPrinterReport(const config::Config& config);

}  // namespace qm::printers
