#!/bin/sh
# Draws the brand mark (a red lightning bolt on a dark rounded square, the
# page's logo) as a 32x32 icon file holding one PNG entry, and writes its
# bytes to src/trayui/icon_data.inc. Needs ImageMagick 6.
#   tools/icon/make_icon.sh [OUT.ico]   (OUT.ico: also keep the icon file)
set -eu
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Drawn at 8x on a 40-unit grid (corner radius 10 of 40), then scaled down so
# the edges are smoothed; a few palette colours with alpha keep it small.
/usr/bin/convert -size 320x320 xc:none \
  -fill '#22252b' -draw 'roundrectangle 0,0 319,319 80,80' \
  -fill '#e8342a' -draw 'polygon 196,40 80,184 152,184 124,280 240,132 168,132' \
  -resize 32x32 "$work/full.png"
/usr/bin/convert "$work/full.png" -colors 12 -type PaletteAlpha -strip \
  -define png:exclude-chunk=bKGD,gAMA,cHRM,tIME,tEXt \
  -define png:compression-level=9 -define png:compression-filter=0 -define png:compression-strategy=0 \
  "png:$work/mark.png"

# Little-endian fields as octal escapes for printf.
byte() { printf "\\$(printf %03o "$1")"; }
le16() { byte $(($1 & 255)); byte $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }

size=$(wc -c <"$work/mark.png")
{
  le16 0; le16 1; le16 1                       # reserved, type icon, one image
  byte 32; byte 32; byte 0; byte 0             # 32x32, no palette, reserved
  le16 1; le16 32; le32 "$size"; le32 22       # planes, 32 bits, bytes, offset
  cat "$work/mark.png"
} >"$work/icon.ico"
if [ $# -gt 0 ]; then cp "$work/icon.ico" "$1"; fi

{
  echo '// The icon file'"'"'s bytes, written by tools/icon/make_icon.sh.'
  od -An -v -tx1 "$work/icon.ico" | sed -e 's/ \([0-9a-f][0-9a-f]\)/0x\1, /g' -e 's/, $/,/'
} >src/trayui/icon_data.inc
echo "icon: $(wc -c <"$work/icon.ico") bytes"
