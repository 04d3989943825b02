#include "base/files.h"
#include "config/config.h"

namespace qm::config {

// The user's roaming application-data folder. Windows gives it access for
// the user (and the system) alone, which the folder inherits.
Result<std::string> Dir() {
  const std::string base = files::env("APPDATA");
  if (base.empty()) return fail("APPDATA environment variable not set");
  std::string dir = files::join(base, "Quillmark");
  if (auto made = files::makeDirs(dir, 0700); !made) return failWrap("create config dir", made.error());
  return dir;
}

}  // namespace qm::config
