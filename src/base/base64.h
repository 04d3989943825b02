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

// Replaces out's contents with the decoded bytes, reusing its storage, for
// documents too large to copy twice. out is empty after a failure.
Status decodeInto(std::string_view text, std::string& out);

}  // namespace qm::base64
