#include "printjob/watcher.h"

namespace qm::printjob {

// The PDF program hands its document to the spooler without naming the
// job, so no job number reaches the watcher on Windows and nothing is asked.
Result<SpoolerJobState> spoolerJobState(int /*job*/) { return fail("job state: the spooler named no job"); }

}  // namespace qm::printjob
