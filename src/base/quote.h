#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Text primitives that behave like Go's: UTF-8 decoding where each bad byte
// counts alone, the printable test behind %q, and the %q and %v forms that
// log lines and error texts use.
namespace qm::quote {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;  // bytes consumed, at least 1 for non-empty input
};

// The first code point of text. A bad, truncated, overlong or surrogate
// sequence yields {kReplacement, 1} so that callers step over one byte.
// Empty text yields {kReplacement, 0}.
Rune decodeRune(std::string_view text);

// Appends the UTF-8 form of a valid code point.
void appendRune(std::string& out, char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Spaces,
// controls, format characters, private use, noncharacters and the large
// unassigned areas are not printable; other unassigned points count as
// printable.
bool isPrint(char32_t rune);

// Double-quoted text with Go's %q escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other ASCII controls and for each byte of bad UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printable code points.
std::string quote(std::string_view text);

// The %v form of a list of texts: "[a b c]".
std::string plainList(std::span<const std::string> items);

}  // namespace qm::quote
