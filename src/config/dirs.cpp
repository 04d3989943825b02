#include "base/files.h"
#include "config/config.h"

namespace qm::config {

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return files::join(*dir, "config.json");
}

}  // namespace qm::config
