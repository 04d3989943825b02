#pragma once

#include <string>

#include "base/files.h"

namespace qm {

// Where the tray's icon files go: $XDG_RUNTIME_DIR, which is this user's
// alone, else the shared temporary directory.
inline std::string iconFileDir() {
  std::string runtime = files::env("XDG_RUNTIME_DIR");
  return runtime.empty() ? files::tempDir() : runtime;
}

// The tray icon the window writes for the notification area; the scrub's
// sweep and the uninstall remove it.
inline constexpr const char* kIconFileName = "quillmark-worker-icon.ico";

inline std::string iconFilePath() { return files::join(iconFileDir(), kIconFileName); }

// The same picture as a PNG file beside it, for tray hosts whose image loader
// cannot read an icon file's PNG entry; removed together with it.
inline constexpr const char* kTrayImageFileName = "quillmark-worker-icon.png";
inline std::string trayImageFilePath() { return files::join(iconFileDir(), kTrayImageFileName); }

}  // namespace qm
