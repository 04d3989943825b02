#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "printjob/printjob.h"

namespace qm::printjob {

// How a platform whose print program prints only with the printer's own
// default settings (the Windows spooler and its PDF program) still applies a
// profile to one print: the profile is made the printer's default for the
// length of print() and the previous default put back on every way out.
// While the swap is in force a marker in dataDir records the previous
// default for ReconcileStartup. A marker still pending from an earlier
// failure is never replaced nor removed: it holds the real default, and
// the default read now may be the profile it failed to take back.
Result<Submission> PrintWithSwappedDefault(const std::string& dataDir, const std::string& printer,
                                           std::string_view profile,
                                           const std::function<Result<Submission>()>& print);

}  // namespace qm::printjob
