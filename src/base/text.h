#pragma once

#include <string_view>

namespace qm::text {

// The text without Unicode white space at either end; bytes that are not
// UTF-8 are not white space.
std::string_view trimSpace(std::string_view text);

}  // namespace qm::text
