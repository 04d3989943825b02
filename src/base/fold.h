#pragma once

#include <string_view>

namespace qm::text {

// Equality of two UTF-8 texts under Unicode simple case folding; bytes that
// are not UTF-8 compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

// One code point under simple case folding, by the system's Unicode tables.
char32_t foldRune(char32_t rune);

}  // namespace qm::text
