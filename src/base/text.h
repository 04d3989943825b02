#pragma once

#include <string_view>

namespace qm::text {

// The text without Unicode white space at either end; bytes that are not
// UTF-8 are not white space.
std::string_view trimSpace(std::string_view text);

// True when text is UTF-8 throughout, so that it survives a JSON file
// unchanged: the settings file writes any other byte as U+FFFD.
bool isUtf8(std::string_view text);

}  // namespace qm::text
