#include "base/result.h"

#include <cstring>

namespace qm {

Error systemError(int err) {
  std::error_code ec(err, std::generic_category());
  return Error(ec.message(), ec);
}

Error systemError(std::string_view step, int err) { return wrap(step, systemError(err)); }

}  // namespace qm
