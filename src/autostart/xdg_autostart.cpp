#include "autostart/autostart.h"
#include "autostart/desktop_entry.h"
#include "base/files.h"
#include "base/process.h"

namespace qm::autostart {
namespace {

// XDG base directories must be absolute; a relative value counts as unset.
Result<std::string> configHome() {
  std::string base = files::env("XDG_CONFIG_HOME");
  if (!base.starts_with('/')) {
    std::string home = files::env("HOME");
    if (home.empty()) return fail("HOME environment variable not set");
    base = files::join(home, ".config");
  }
  return base;
}

}  // namespace

Result<std::string> EntryPath() {
  auto base = configHome();
  if (!base) return std::unexpected(base.error());
  return files::join(files::join(*base, "autostart"), "quillmark-worker.desktop");
}

Result<bool> IsEnabled() {
  auto running = process::executablePath();
  if (!running) return failWrap("resolve executable path", running.error());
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
  auto program = desktop_entry::execProgram(desktop_entry::rawValue(*text, "Exec"));
  return program && files::resolve(*program) == files::resolve(*running);
}

Status Enable() {
  auto exe = process::executablePath();
  if (!exe) return failWrap("resolve executable path", exe.error());
  return EnableFor(*exe);
}

Status EnableFor(const std::string& executable) {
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

Status Disable() {
  auto path = EntryPath();
  if (!path) return failWrap("delete autostart entry", path.error());
  if (auto removed = files::remove(*path); !removed && !removed.error().isNotFound()) {
    return failWrap("delete autostart entry", removed.error());
  }
  return {};
}

}  // namespace qm::autostart
