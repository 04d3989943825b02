#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {

Status Apply(const std::string& exePath, const std::string& newPath) {
  const std::string oldPath = exePath + ".old";
  (void)files::remove(oldPath);

  // A running executable may be renamed; its process keeps the file it started from.
  if (auto moved = files::rename(exePath, oldPath); !moved) {
    return failWrap("rename running exe out of the way", moved.error());
  }

  if (auto placed = files::rename(newPath, exePath); !placed) {
    if (auto back = files::rename(oldPath, exePath); !back) {
      return fail(fmt::format(
          "move new exe into place failed ({}), and rollback also failed ({}) -- exePath is now missing, manual "
          "recovery needed at {}",
          placed.error().text(), back.error().text(), oldPath));
    }
    return std::unexpected(Error(fmt::format("move new exe into place: {} (rolled back)", placed.error().text()),
                                 placed.error().code));
  }

  // The new copy waits for this process's single-instance guard to go away.
  const process::Command relaunch{.argv = {exePath}, .extraEnv = {{"QUILLMARK_UPDATE_RELAUNCH", "1"}}};
  auto started = process::startDetached(relaunch);
  if (started) return {};

  (void)files::remove(exePath);
  if (auto back = files::rename(oldPath, exePath); !back) {
    return fail(fmt::format(
        "launch new exe failed ({}), and rollback also failed ({}) -- exePath is now missing, manual recovery "
        "needed at {}",
        started.error().text(), back.error().text(), oldPath));
  }
  return std::unexpected(
      Error(fmt::format("launch new exe: {} (rolled back)", started.error().text()), started.error().code));
}

}  // namespace qm::selfupdate
