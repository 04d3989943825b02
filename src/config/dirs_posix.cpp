#include <sys/stat.h>

#include <cerrno>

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
  // It holds secrets: one left open to others (by hand, by an older build)
  // is closed again.
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return failWrap("make config dir private", systemError("chmod " + dir, errno));
  }
  return dir;
}

}  // namespace qm::config
