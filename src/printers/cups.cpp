#include "printers/cups_session.h"
#include "printers/printers.h"

namespace qm::printers {

Result<std::vector<std::string>> listWithin(std::chrono::milliseconds bound) {
  auto connection = cups::Connection::open(bound);
  if (!connection) return failWrap("Get-Printer", connection.error());
  auto dests = cups::Destinations::get(*connection);
  if (!dests) return failWrap("Get-Printer", dests.error());
  std::vector<std::string> names;
  // Instances are the user's named option sets of a queue, not printers.
  for (const auto& dest : dests->all()) {
    if (dest.instance == nullptr) names.emplace_back(dest.name);
  }
  return names;
}

}  // namespace qm::printers
