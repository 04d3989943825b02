#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace qm::worker {

// The folder names, in order, as the cloud sees them.
std::vector<std::string> downloadPathNames(const config::Config& config);

}  // namespace qm::worker
