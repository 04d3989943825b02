#include <iterator>
#include <string_view>
#include <utility>

#include "printers/cups_session.h"
#include "printers/printers.h"

namespace qm::printers {
namespace {

// A print waits on the state too; a scheduler that stopped answering must
// not hold it long.
constexpr std::chrono::seconds kStateBound{10};

// One printer's group of a CUPS-Get-Printers answer, from attr to the next
// group, which attr is left on.
std::pair<std::string, QueueState> readPrinter(ipp_t* response, ipp_attribute_t*& attr) {
  std::string name;
  QueueState state;
  std::string message;
  std::string keywords;
  for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response)) {
    const std::string_view attribute = ippGetName(attr) != nullptr ? ippGetName(attr) : "";
    const char* text = ippGetString(attr, 0, nullptr);
    if (attribute == "printer-name") {
      name = text != nullptr ? text : "";
    } else if (attribute == "printer-state") {
      const int value = ippGetInteger(attr, 0);
      state.activity = value == IPP_PSTATE_STOPPED      ? QueueState::Activity::Stopped
                       : value == IPP_PSTATE_PROCESSING ? QueueState::Activity::Printing
                                                        : QueueState::Activity::Idle;
    } else if (attribute == "printer-is-accepting-jobs") {
      state.acceptingJobs = ippGetBoolean(attr, 0) != 0;
    } else if (attribute == "printer-state-message") {
      message = text != nullptr ? text : "";
    } else if (attribute == "printer-state-reasons") {
      keywords = cups::reasonKeywords(attr);
    }
  }
  state.reason = message.empty() ? keywords : message;
  return {std::move(name), std::move(state)};
}

}  // namespace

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

Result<std::map<std::string, QueueState>> QueueStates() {
  auto connection = cups::Connection::open(kStateBound);
  if (!connection) return failWrap("printer state", connection.error());
  static const char* const kAttributes[] = {"printer-name", "printer-state", "printer-is-accepting-jobs",
                                            "printer-state-message", "printer-state-reasons"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(connection->http(), request, "/");
  std::map<std::string, QueueState> states;
  if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    const bool empty = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;  // a scheduler without queues
    ippDelete(response);
    if (empty) return states;
    return failWrap("printer state", connection->lastError());
  }
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;) {
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      attr = ippNextAttribute(response);
      continue;
    }
    auto [name, state] = readPrinter(response, attr);
    if (!name.empty()) states.insert_or_assign(std::move(name), std::move(state));
  }
  ippDelete(response);
  return states;
}

}  // namespace qm::printers
