#include "autostart/xdg_autostart.h"

#include "autostart/autostart.h"
#include "autostart/desktop_entry.h"
#include "base/files.h"

namespace qm::autostart {

namespace xdg {

Result<std::string> configHome() {
  std::string base = files::env("XDG_CONFIG_HOME");
  if (!base.starts_with('/')) {
    std::string home = files::env("HOME");
    if (home.empty()) return fail("HOME environment variable not set");
    base = files::join(home, ".config");
  }
  return base;
}

Result<bool> isEnabledFor(const std::string& program) {
  auto path = EntryPath();
  if (!path) return failWrap("read autostart entry", path.error());
  auto text = files::readAll(*path);
  if (!text) {
    if (text.error().isNotFound()) return false;
    return failWrap("read autostart entry", text.error());
  }
  if (desktop_entry::rawValue(*text, "Hidden") == "true") return false;
  // The entry names the program as it was installed, perhaps through a
  // linked home; the kernel names the running one by its resolved path.
  auto named = desktop_entry::execProgram(desktop_entry::rawValue(*text, "Exec"));
  return named && files::resolve(*named) == files::resolve(program);
}

Status enableFor(const std::string& executable) {
  auto path = EntryPath();
  if (!path) return failWrap("write autostart entry", path.error());
  const std::string dir = files::join(*configHome(), "autostart");
  if (auto made = files::makeDirs(dir, 0700); !made) return failWrap("create autostart folder", made.error());
  // Renamed over, so that a desktop starting up never reads half an entry.
  auto text = desktop_entry::text({.exec = desktop_entry::execValue(executable), .autostart = true});
  if (auto written = files::replaceWhole(*path, text, 0644); !written) {
    return failWrap("write autostart entry", written.error());
  }
  return {};
}

Status disable() {
  auto path = EntryPath();
  if (!path) return failWrap("delete autostart entry", path.error());
  if (auto removed = files::remove(*path); !removed && !removed.error().isNotFound()) {
    return failWrap("delete autostart entry", removed.error());
  }
  return {};
}

}  // namespace xdg

Result<std::string> EntryPath() {
  auto base = xdg::configHome();
  if (!base) return std::unexpected(base.error());
  return files::join(files::join(*base, "autostart"), "quillmark-worker.desktop");
}

}  // namespace qm::autostart
