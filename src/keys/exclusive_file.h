#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::keys {

// Writes data to a new owner-only file at path that appears whole or not at
// all, so a crash never leaves a cut-off key behind. An existing file at
// path is never replaced: the error's code is then EEXIST.
Status createExclusive(const std::string& path, std::string_view data);

}  // namespace qm::keys
