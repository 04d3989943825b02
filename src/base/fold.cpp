#include "base/fold.h"

#include "base/quote.h"

namespace qm::text {
namespace {

bool isBadByte(const quote::Rune& rune) { return rune.value == quote::kReplacement && rune.size == 1; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const quote::Rune ra = quote::decodeRune(a);
    const quote::Rune rb = quote::decodeRune(b);
    if (isBadByte(ra) || isBadByte(rb)) {
      if (!isBadByte(ra) || !isBadByte(rb) || a.front() != b.front()) return false;
    } else if (foldRune(ra.value) != foldRune(rb.value)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace qm::text
