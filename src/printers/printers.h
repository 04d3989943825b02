#pragma once

#include <chrono>
#include <map>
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

// Where a queue stands now.
struct QueueState {
  enum class Activity { Idle, Printing, Stopped };
  Activity activity = Activity::Idle;
  bool acceptingJobs = true;
  // Why the queue is as it is: the scheduler's message, else its reason
  // keywords ("media-empty-error, offline-report"); empty when it gives none.
  std::string reason;
};

// The state of every queue, by name. Failures read "printer state: cause".
Result<std::map<std::string, QueueState>> QueueStates();

// What the settings window shows: "ready", "printing", "stopped (REASON)"
// or "not accepting jobs".
std::string describe(const QueueState& state);

// The reason, or "no reason given".
std::string reasonOf(const QueueState& state);

struct Report {
  std::vector<wsclient::PrinterReport> printers;  // one per listed name, in list order
  std::vector<std::string> names;                 // the plain list
};

// Every listed printer, flagged hidden when its exact name is in the
// configuration's hidden list. List's error is returned unchanged.
Result<Report> buildPrinterReport(const config::Config& config);

}  // namespace qm::printers
