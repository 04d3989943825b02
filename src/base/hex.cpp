#include "base/hex.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The byte read as a code point, as Go's %#U shows it.
Error invalidByte(char c) {
  const auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (quote::isPrint(r)) {
    text += " '";
    quote::appendRune(text, r);
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = digitValue(text[i]);
    if (hi < 0) return std::unexpected(invalidByte(text[i]));
    const int lo = digitValue(text[i + 1]);
    if (lo < 0) return std::unexpected(invalidByte(text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A bad last digit is the earlier fault, so it is named before the length.
    if (digitValue(text[i]) < 0) return std::unexpected(invalidByte(text[i]));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace qm::hex
