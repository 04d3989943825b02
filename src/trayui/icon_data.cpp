#include "trayui/icon_data.h"

#include <cstddef>
#include <cstdint>

namespace qm::trayui {
namespace {

constexpr unsigned char kIcon[] = {
#include "trayui/icon_data.inc"
};

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kHeaderSize = 6, kEntrySize = 16;

std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::span<const unsigned char> embeddedIconBytes() { return kIcon; }

std::string_view largestPngEntry(std::string_view icoFile) {
  if (icoFile.size() < kHeaderSize || little(icoFile, 0, 2) != 0 || little(icoFile, 2, 2) != 1) return {};
  const std::size_t count = little(icoFile, 4, 2);
  std::string_view best;
  std::uint32_t bestArea = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    if (entry + kEntrySize > icoFile.size()) return {};
    const std::size_t size = little(icoFile, entry + 8, 4), offset = little(icoFile, entry + 12, 4);
    if (offset > icoFile.size() || size > icoFile.size() - offset) continue;
    const auto image = icoFile.substr(offset, size);
    // A width or height of 0 stands for 256.
    const std::uint32_t width = little(icoFile, entry, 1), height = little(icoFile, entry + 1, 1);
    const std::uint32_t area = (width == 0 ? 256 : width) * (height == 0 ? 256 : height);
    if (image.starts_with(kPngSignature) && area > bestArea) {
      best = image;
      bestArea = area;
    }
  }
  return best;
}

}  // namespace qm::trayui
