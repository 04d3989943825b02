#include "base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::quote {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Code points above U+009F that are not printable, sorted. Covers the
// separators (Z*), format characters (Cf), surrogates, private use,
// noncharacters and wholly unassigned stretches; scattered unassigned points
// are left out to keep the table small.
constexpr std::array kNotPrintable{
    Range{0x00A0, 0x00A0},   Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},
    Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},   Range{0x1680, 0x1680},
    Range{0x180E, 0x180E},   Range{0x2000, 0x200F},   Range{0x2028, 0x202F},
    Range{0x205F, 0x206F},   Range{0x3000, 0x3000},   Range{0xD800, 0xF8FF},
    Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF0, 0xFFFB},
    Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},
    Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},
    Range{0x1FFFE, 0x1FFFF}, Range{0x2FA20, 0x2FFFF}, Range{0x323B0, 0xE00FF},
    Range{0xE01F0, 0x10FFFF},
};

bool isContinuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

Rune decodeRune(std::string_view text) {
  if (text.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kBad{kReplacement, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (text.size() < 2 || !isContinuation(at(1))) return kBad;
    return {static_cast<char32_t>((b0 & 0x1Fu) << 6 | (at(1) & 0x3Fu)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 excludes overlong forms, ED the surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (text.size() < 3 || !isContinuation(at(1), lo, hi) || !isContinuation(at(2))) return kBad;
    return {static_cast<char32_t>((b0 & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 excludes overlong forms, F4 anything past U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (text.size() < 4 || !isContinuation(at(1), lo, hi) || !isContinuation(at(2)) ||
        !isContinuation(at(3))) {
      return kBad;
    }
    return {static_cast<char32_t>((b0 & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 |
                                  (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu)),
            4};
  }
  return kBad;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r > 0x10FFFF) return false;
  if (r < 0xA0) return true;
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it == kNotPrintable.begin() || r > std::prev(it)->last;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Rune rune = decodeRune(text);
    if (rune.value == kReplacement && rune.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (rune.value == '"' || rune.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune.value));
    } else if (isPrint(rune.value)) {
      out.append(text.substr(0, rune.size));
    } else {
      appendEscaped(out, rune.value);
    }
    text.remove_prefix(rune.size);
  }
  out.push_back('"');
  return out;
}

std::string plainList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace qm::quote
