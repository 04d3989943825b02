#include <sys/stat.h>

#include "base/files.h"
#include "config/config.h"

namespace qm::config {

// The per-user settings folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> Dir() {
  std::string base = files::env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = files::env("HOME");
    if (home.empty()) return fail("HOME environment variable not set");
    base = files::join(home, ".config");
  }
  std::string dir = files::join(base, "Quillmark");
  if (auto made = files::makeDirs(dir, 0700); !made) return failWrap("create config dir", made.error());
  return dir;
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return files::join(*dir, "config.json");
}

}  // namespace qm::config
