#!/usr/bin/env bash
# Makes docs/skins.png: the window in each of the 33 skins, numbered, on one sheet.
# usage: tools/skinsheet/skin_sheet.sh [build folder]   (needs zelvo-screenshot built there)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shot="$build/bin/zelvo-screenshot"
[ -x "$shot" ] || { echo "build zelvo-screenshot in $build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The screenshot tool deploys the engine beside itself and never replaces an existing file; a
# copy left from an earlier build would show old skins.
rm -f "$build/bin/SkinH_EL.dll"

for n in $(seq 1 33); do
    name=$(sed -n 's/^name *= *//p' "assets/skins/skin$(printf %02d "$n").theme")
    QT_QPA_PLATFORM=offscreen "$shot" "$work/$(printf %02d "$n").png" "$n" 2>/dev/null
    convert "$work/$(printf %02d "$n").png" -resize 60% \
        -gravity North -background white -splice 0x22 \
        -font WenQuanYi-Micro-Hei -pointsize 15 -annotate +0+3 "$n  $name" \
        "$work/$(printf %02d "$n").png"
done
montage "$work"/??.png -tile 7x -geometry +6+6 -background '#d8d8d8' "$work/sheet.png"
convert "$work/sheet.png" -define png:compression-level=9 docs/skins.png
ls -l docs/skins.png
