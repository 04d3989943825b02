#include <glib.h>

#include "base/fold.h"

namespace qm::text {

// Upper then lower maps every member of a simple-folding orbit (k, K and the
// Kelvin sign; s, S and the long s) to the same code point.
char32_t foldRune(char32_t rune) {
  return g_unichar_tolower(g_unichar_toupper(static_cast<gunichar>(rune)));
}

}  // namespace qm::text
