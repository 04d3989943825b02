#pragma once

#include <string>

#include "base/files.h"

namespace qm {

// The tray icon the window writes for the notification area; the scrub's
// sweep and the uninstall remove it.
inline constexpr const char* kIconFileName = "quillmark-worker-icon.ico";

inline std::string iconFilePath() { return files::join(files::tempDir(), kIconFileName); }

// The same picture as a PNG file beside it, for tray hosts whose image loader
// cannot read an icon file's PNG entry; removed together with it.
inline constexpr const char* kTrayImageFileName = "quillmark-worker-icon.png";
inline std::string trayImageFilePath() { return files::join(files::tempDir(), kTrayImageFileName); }

}  // namespace qm
