#!/usr/bin/env bash
# Draws valdry.ico, the Windows program's icon, with ImageMagick: the Linux tray icon's drawing
# (src/shell/qt/CMakeLists.txt) at 16, 20, 24, 32, 40 and 48 pixels, each size drawn at its own
# scale rather than resized from one picture, so that the small sizes stay sharp.
#   src/shell/win32/resources/make_icon.sh   (writes valdry.ico beside this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=()
for size in 16 20 24 32 40 48; do
  # The 32-pixel drawing's coordinates, scaled.
  s() { awk -v v="$1" -v n="$size" 'BEGIN { printf "%.2f", v * n / 32 }'; }
  stroke=$(awk -v n="$size" 'BEGIN { w = 3 * n / 32; if (w < 1.5) w = 1.5; printf "%.2f", w }')
  convert -size "${size}x${size}" xc:none -fill '#3b82f6' \
    -draw "roundrectangle $(s 1),$(s 1) $(s 30),$(s 30) $(s 7),$(s 7)" \
    -stroke white -strokewidth "$stroke" -fill none \
    -draw "polyline $(s 9),$(s 10) $(s 16),$(s 23) $(s 23),$(s 10)" -strip \
    "PNG32:$work/$size.png"
  frames+=("$work/$size.png")
done
convert "${frames[@]}" "$here/valdry.ico"
