#include "base/host_name.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qm {

Result<std::string> hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(systemError("gethostname", errno));
  return std::string(name);
}

}  // namespace qm
