#include "base/process.h"
#include "worker/pairing.h"

namespace qm::worker {

Status openBrowser(const std::string& url) { return process::startDetached({.argv = {"xdg-open", url}}); }

}  // namespace qm::worker
