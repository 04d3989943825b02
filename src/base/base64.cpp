#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace qm::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::size_t kNoFault = std::string_view::npos;

constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

std::uint8_t sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

void skipLineBreaks(std::string_view src, std::size_t& si) {
  while (si < src.size() && isLineBreak(src[si])) ++si;
}

// One group of four symbols, with line breaks and the closing padding, from
// src at si. Writes up to three bytes at dst and adds their count to n.
// Returns the offset of the first fault, or kNoFault.
std::size_t decodeGroup(std::string_view src, std::size_t& si, char* dst, std::size_t& n) {
  std::uint32_t sextets[4] = {};
  std::size_t got = 0;
  while (got < 4) {
    if (si == src.size()) {
      if (got == 0) return kNoFault;
      return si - got;  // the group is cut short: padding was required
    }
    const char in = src[si++];
    const std::uint8_t value = sextet(in);
    if (value != kInvalid) {
      sextets[got++] = value;
      continue;
    }
    if (isLineBreak(in)) continue;
    if (in != '=' || got < 2) return si - 1;
    if (got == 2) {
      skipLineBreaks(src, si);
      if (si == src.size()) return src.size();
      if (src[si] != '=') return si - 1;
      ++si;
    }
    skipLineBreaks(src, si);
    const std::size_t fault = si < src.size() ? si : kNoFault;
    const std::uint32_t v = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6;
    dst[n++] = static_cast<char>(v >> 16);
    if (got == 3) dst[n++] = static_cast<char>(v >> 8 & 0xFF);
    return fault;
  }
  const std::uint32_t v = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
  dst[n++] = static_cast<char>(v >> 16);
  dst[n++] = static_cast<char>(v >> 8 & 0xFF);
  dst[n++] = static_cast<char>(v & 0xFF);
  return kNoFault;
}

// Decodes all of src to dst and gives the number of bytes written, or sets
// fault. dst may be src's own first byte: each group is read whole before
// its bytes are written, and bytes never overtake the symbols they came from.
std::size_t decodeTo(std::string_view src, char* dst, std::size_t& fault) {
  std::size_t n = 0;
  std::size_t si = 0;
  while (si < src.size() && fault == kNoFault) {
    // Whole groups of plain symbols are the bulk of any real input.
    if (src.size() - si >= 4) {
      const std::uint32_t a = sextet(src[si]), b = sextet(src[si + 1]), c = sextet(src[si + 2]),
                          d = sextet(src[si + 3]);
      if (((a | b | c | d) & 0x80) == 0) {
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        dst[n++] = static_cast<char>(v >> 16);
        dst[n++] = static_cast<char>(v >> 8 & 0xFF);
        dst[n++] = static_cast<char>(v & 0xFF);
        si += 4;
        continue;
      }
    }
    fault = decodeGroup(src, si, dst, n);
  }
  return n;
}

std::unexpected<Error> illegalAt(std::size_t fault) {
  return fail(fmt::format("illegal base64 data at input byte {}", fault));
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.resize_and_overwrite((bytes.size() + 2) / 3 * 4, [&](char* dst, std::size_t) {
    std::size_t n = 0;
    std::size_t i = 0;
    auto byteAt = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
      dst[n++] = kAlphabet[v >> 18];
      dst[n++] = kAlphabet[v >> 12 & 0x3F];
      dst[n++] = kAlphabet[v >> 6 & 0x3F];
      dst[n++] = kAlphabet[v & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
      const std::uint32_t v = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
      dst[n++] = kAlphabet[v >> 18];
      dst[n++] = kAlphabet[v >> 12 & 0x3F];
      dst[n++] = rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
      dst[n++] = '=';
    }
    return n;
  });
  return out;
}

Status decodeInPlace(std::string& text) {
  std::size_t fault = kNoFault;
  const std::size_t n = decodeTo(text, text.data(), fault);
  if (fault != kNoFault) {
    text.clear();
    return illegalAt(fault);
  }
  text.resize(n);
  return {};
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  std::size_t fault = kNoFault;
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* dst, std::size_t) {
    const std::size_t n = decodeTo(text, dst, fault);
    return fault == kNoFault ? n : 0;
  });
  if (fault != kNoFault) return illegalAt(fault);
  return out;
}

}  // namespace qm::base64
