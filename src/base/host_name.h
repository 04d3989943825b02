#pragma once

#include <string>

#include "base/result.h"

namespace qm {

// This machine's host name.
Result<std::string> hostName();

}  // namespace qm
