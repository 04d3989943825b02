#include <glib.h>

#include "base/quote.h"
#include "base/fold.h"

namespace qm::text {
namespace {

// Upper then lower maps every member of a simple-folding orbit (k, K and the
// Kelvin sign; s, S and the long s) to the same code point.
gunichar fold(char32_t rune) { return g_unichar_tolower(g_unichar_toupper(static_cast<gunichar>(rune))); }

bool isBadByte(const quote::Rune& rune) { return rune.value == quote::kReplacement && rune.size == 1; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const quote::Rune ra = quote::decodeRune(a);
    const quote::Rune rb = quote::decodeRune(b);
    if (isBadByte(ra) || isBadByte(rb)) {
      if (!isBadByte(ra) || !isBadByte(rb) || a.front() != b.front()) return false;
    } else if (fold(ra.value) != fold(rb.value)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace qm::text
