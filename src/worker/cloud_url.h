#pragma once

#include <string>

#include "base/result.h"

namespace qm::worker {

// The connection URL: base with its query parameter "shop" set to the shop
// domain (present even when empty), every other parameter kept, and the
// query written sorted by name with the usual query escaping.
Result<std::string> buildURL(const std::string& base, const std::string& shopDomain);

// Query escaping of one name or value: space as '+', unreserved bytes kept,
// everything else as %XX.
std::string queryEscape(const std::string& text);

}  // namespace qm::worker
