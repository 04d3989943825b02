#include <unicase.h>

#include "base/fold.h"

namespace qm::text {

// Upper then lower maps every member of a simple-folding orbit (k, K and the
// Kelvin sign; s, S and the long s) to the same code point. libunistring is
// already loaded for the TLS stack that CUPS links; GLib would be a library
// more in every headless worker.
char32_t foldRune(char32_t rune) { return uc_tolower(uc_toupper(static_cast<ucs4_t>(rune))); }

}  // namespace qm::text
