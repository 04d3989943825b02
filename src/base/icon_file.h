#pragma once

#include <string>

#include "base/files.h"

namespace qm {

// The tray icon the window writes for the notification area; the scrub's
// sweep and the uninstall remove it.
inline constexpr const char* kIconFileName = "quillmark-worker-icon.ico";

inline std::string iconFilePath() { return files::join(files::tempDir(), kIconFileName); }

}  // namespace qm
