#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::hex {

// Lowercase hexadecimal, two digits per byte.
std::string encode(std::string_view bytes);

// The value of one hexadecimal digit of either case; -1 for any other byte.
int digitValue(char c);

// Accepts either letter case. Errors read like Go's: "encoding/hex: invalid
// byte: U+0067 'g'" or "encoding/hex: odd length hex string".
Result<std::string> decode(std::string_view text);

}  // namespace qm::hex
