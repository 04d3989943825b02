#include "base/files.h"

namespace qm::files {

Result<std::string> readAll(const std::string& path) { return readPrefix(path, std::string::npos); }

Status replaceWhole(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  auto replaced = writeAll(tmp, data, mode);
  if (replaced) replaced = rename(tmp, path);
  if (!replaced) (void)remove(tmp);
  return replaced;
}

}  // namespace qm::files
