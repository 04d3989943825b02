#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

// Makes a program that the worker carries inside its own file available as
// dir/name, and returns that path. A file there whose size equals the
// program's is taken as it is, without comparing content: the size alone
// tells another build's copy apart, and a print costs one stat. Otherwise the
// program is written whole (0700) and renamed into place, so a reader never
// sees half of it. Failure: "extract NAME: cause".
Result<std::string> ensureExtracted(const std::string& dir, std::string_view name, std::string_view program);

}  // namespace qm
