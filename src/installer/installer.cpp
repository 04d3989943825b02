#include "installer/installer.h"

#include <fmt/format.h>

#include <cstdio>

#include "autostart/autostart.h"
#include "base/files.h"
#include "base/fold.h"
#include "base/process.h"
#include "installer/platform.h"

namespace qm::installer {

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    size_t end = path.find('/');
    std::string_view segment = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

bool isInstalledPath(const std::string& path) {
  auto installed = exePath();
  if (!installed) return false;
  // The kernel names the running file by its resolved path, while the
  // install directory comes from HOME, which may be reached through a link.
  return text::equalFold(cleanPath(files::resolve(path)), cleanPath(files::resolve(*installed)));
}

bool IsInstalledLocation() {
  auto running = process::executablePath();
  return running && isInstalledPath(*running);
}

std::string promptText() {
  auto dir = InstallDir();
  return "Install Quillmark Worker so it runs automatically every time this PC starts?\n\nYes installs it to " +
         (dir ? *dir : std::string("your user profile")) +
         " and turns on startup (you can turn it off later in Settings).\n"
         "No runs it this one time only, without installing.";
}

Status Install(const std::string& runningExecutable) {
  auto dir = InstallDir();
  if (!dir) return std::unexpected(dir.error());
  auto installed = exePath();
  if (!installed) return std::unexpected(installed.error());
  if (auto made = files::makeDirs(*dir, 0755); !made) return failWrap("create install dir", made.error());
  if (auto copied = copyFile(runningExecutable, *installed); !copied) {
    return failWrap("copy exe to install dir", copied.error());
  }
  // Neither stops the installation; they go to standard error, not the log.
  if (auto enabled = autostart::EnableFor(*installed); !enabled) {
    fmt::print(stderr, "install: enable autostart: {}\n", enabled.error().text());
  }
  if (auto shortcut = EnsureShortcut(); !shortcut) {
    fmt::print(stderr, "install: {}\n", shortcut.error().text());
  }
  if (auto started = process::startDetached({.argv = {*installed}, .workDir = *dir}); !started) {
    return failWrap("launch installed exe", started.error());
  }
  return {};
}

std::string cleanupLine(const std::vector<std::string>& commands) {
  std::string line;
  for (const auto& command : commands) {
    if (!line.empty()) line += commandSeparator();
    line += command;
  }
  return line;
}

Status Install() {
  auto running = process::executablePath();
  if (!running) return failWrap("resolve running exe path", running.error());
  return Install(*running);
}

}  // namespace qm::installer
