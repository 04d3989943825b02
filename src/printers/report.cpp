#include <set>

#include "config/config.h"
#include "printers/printers.h"

namespace qm::printers {

Result<std::vector<std::string>> List() { return listWithin(kListBound); }

Result<Report> buildPrinterReport(const config::Config& config) {
  auto names = List();
  if (!names) return std::unexpected(names.error());
  auto hiddenList = config.GetHiddenPrinters();
  const std::set<std::string> hidden(hiddenList.begin(), hiddenList.end());
  Report report;
  report.printers.reserve(names->size());
  for (const auto& name : *names) {
    report.printers.push_back({.Name = name, .Hidden = hidden.contains(name)});
  }
  report.names = std::move(*names);
  return report;
}

}  // namespace qm::printers
