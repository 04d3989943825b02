#include <windows.h>

#include "base/fold.h"

namespace qm::text {
namespace {

// One code point as UTF-16 (a surrogate pair above the basic plane).
int toUtf16(char32_t rune, wchar_t* out) {
  if (rune < 0x10000) {
    out[0] = static_cast<wchar_t>(rune);
    return 1;
  }
  rune -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (rune >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (rune & 0x3FF));
  return 2;
}

char32_t fromUtf16(const wchar_t* in, int n) {
  if (n == 2) return 0x10000 + ((static_cast<char32_t>(in[0]) - 0xD800) << 10) + (static_cast<char32_t>(in[1]) - 0xDC00);
  return static_cast<char32_t>(in[0]);
}

char32_t mapCase(char32_t rune, DWORD how) {
  wchar_t in[2];
  wchar_t out[4];
  const int n = toUtf16(rune, in);
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 4, nullptr, nullptr, 0);
  // A mapping that changes the length is not a simple folding.
  return got == n ? fromUtf16(out, got) : rune;
}

}  // namespace

// Upper then lower maps every member of a simple-folding orbit (k, K and the
// Kelvin sign; s, S and the long s) to the same code point.
char32_t foldRune(char32_t rune) { return mapCase(mapCase(rune, LCMAP_UPPERCASE), LCMAP_LOWERCASE); }

}  // namespace qm::text
