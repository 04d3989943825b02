#include "installer/menu_icon.h"

#include <fmt/format.h>

#include "base/files.h"
#include "trayui/icon_data.h"

namespace qm::installer {
namespace {

std::string_view iconPng() {
  const auto bytes = trayui::embeddedIconBytes();
  return trayui::largestPngEntry({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view png) {
  // The signature, then the IHDR chunk: length, type, width, height.
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return std::nullopt;
  return std::pair{bigEndian(png, 16), bigEndian(png, 20)};
}

Result<std::string> menuIconPath() {
  auto base = dataHome();
  if (!base) return failWrap("menu icon", base.error());
  auto size = pngSize(iconPng());
  if (!size) return fail("menu icon: the embedded image is no PNG");
  return files::join(*base, fmt::format("icons/hicolor/{}x{}/apps/{}.png", size->first, size->second, kMenuIconName));
}

Status ensureMenuIcon() {
  auto path = menuIconPath();
  if (!path) return std::unexpected(path.error());
  const std::string_view png = iconPng();
  // Only a plain file is read: a pipe put there would never answer.
  if (files::regularFileSize(*path) == png.size()) {
    if (auto there = files::readPrefix(*path, png.size()); there && *there == png) return {};
  }
  if (auto made = files::makeDirs(path->substr(0, path->rfind('/')), 0755); !made) {
    return failWrap("create menu icon", made.error());
  }
  if (auto written = files::replaceWhole(*path, png, 0644); !written) return failWrap("create menu icon", written.error());
  return {};
}

}  // namespace qm::installer
