#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Standard base64 (RFC 4648 alphabet, '=' padding), read as strictly as Go's
// StdEncoding: padding is required, CR and LF are skipped wherever they
// appear, and any other stray byte is an error "illegal base64 data at input
// byte N" with N its offset in the text. Unused low bits of the last group
// are not checked.
namespace qm::base64 {

std::string encode(std::string_view bytes);

Result<std::string> decode(std::string_view text);

// Decodes text over itself, for documents too large to hold twice: the bytes
// take the text's place (there are never more bytes than symbols). text is
// empty after a failure.
Status decodeInPlace(std::string& text);

}  // namespace qm::base64
