#pragma once

#include <span>
#include <string_view>

namespace qm::trayui {

// The brand mark as a Windows icon file: one 32x32 image stored as PNG,
// made by tools/icon/make_icon.sh.
std::span<const unsigned char> embeddedIconBytes();

// The PNG image of the largest PNG entry of an icon file's bytes; empty when
// the bytes are no icon file or hold none. GdkPixbuf reads only uncompressed
// entries, Windows both.
std::string_view largestPngEntry(std::string_view icoFile);

}  // namespace qm::trayui
