#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

// The applications-menu entry's icon on Linux, in the user's hicolor icon
// theme, where the entry's "Icon=quillmark-worker" finds it.
namespace qm::installer {

inline constexpr const char* kMenuIconName = "quillmark-worker";

// $XDG_DATA_HOME, else ~/.local/share; a relative value counts as unset.
Result<std::string> dataHome();

// Width and height from a PNG's header; nothing for other bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view png);

// icons/hicolor/WxH/apps/quillmark-worker.png in the data home, W×H the
// size of the embedded image: a theme takes a picture only in the folder of
// its size.
Result<std::string> menuIconPath();

// Writes the icon unless its bytes are already there; renamed into place,
// never written through a link.
Status ensureMenuIcon();

}  // namespace qm::installer
