#include "base/embedded_program.h"

#include <fmt/format.h>

#include "base/files.h"

namespace qm {

Result<std::string> ensureExtracted(const std::string& dir, std::string_view name, std::string_view program) {
  std::string path = files::join(dir, name);
  if (files::regularFileSize(path) == program.size()) return path;
  const std::string step = fmt::format("extract {}", name);
  const std::string temporary = path + ".tmp";
  if (auto written = files::writeAll(temporary, program, 0700); !written) {
    (void)files::remove(temporary);
    return failWrap(step, written.error());
  }
  if (auto renamed = files::rename(temporary, path); !renamed) {
    (void)files::remove(temporary);
    return failWrap(step, renamed.error());
  }
  return path;
}

}  // namespace qm
