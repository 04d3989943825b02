#include "printjob/settings_swap.h"

#include "base/log.h"
#include "base/quote.h"
#include "printerprops/printerprops.h"
#include "printjob/pending_restore.h"

namespace qm::printjob {
namespace {

// Puts the printer's previous default back when it goes out of scope, so
// that an early return or an exception restores it too.
class RestoreOnExit {
 public:
  RestoreOnExit(const std::string& dataDir, const std::string& printer, const std::string& previous, bool ownMarker)
      : dataDir_(dataDir), printer_(printer), previous_(previous), ownMarker_(ownMarker) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

  ~RestoreOnExit() {
    if (auto restored = printerprops::ApplyAsDefault(printer_, previous_); !restored) {
      // The marker stays, so the next start tries again.
      log::print("WARNING: failed to restore original default settings for printer {}: {}", quote::quote(printer_),
                 restored.error().message);
      return;
    }
    if (ownMarker_) clearPendingRestore(dataDir_);
  }

 private:
  const std::string& dataDir_;
  const std::string& printer_;
  const std::string& previous_;
  const bool ownMarker_;
};

}  // namespace

Result<Submission> PrintWithSwappedDefault(const std::string& dataDir, const std::string& printer,
                                           std::string_view profile,
                                           const std::function<Result<Submission>()>& print) {
  // Also with a profile: nothing is read or swapped for no printer at all.
  if (profile.empty() || printer.empty()) return print();
  auto previous = printerprops::CurrentDefault(printer);
  if (!previous) return failWrap("read current printer default", previous.error());
  const auto recorded = recordPendingRestore(dataDir, printer, *previous);
  if (!recorded) {
    log::print(
        "WARNING: couldn't record pending restore marker for {}, proceeding without crash safety for this print: {}",
        quote::quote(printer), recorded.error().message);
  }
  if (auto applied = printerprops::ApplyAsDefault(printer, profile); !applied) {
    if (recorded) clearPendingRestore(dataDir);
    return failWrap("apply Quillmark print settings", applied.error());
  }
  RestoreOnExit restore(dataDir, printer, *previous, recorded.has_value());
  return print();
}

}  // namespace qm::printjob
