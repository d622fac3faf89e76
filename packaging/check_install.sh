#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks that it is laid out as a desktop program
# that runs skinned from there: the real executable and the skin engine side by side, a link in
# bin/ that leads to them, the desktop entry and its icon. Then starts the installed program
# (offscreen, so no window and no browser) and waits until it has mapped the engine from its own
# folder. Used by ctest; usage: check_install.sh <build folder> <built engine file>
set -euo pipefail

build=$1
engine=$2
prefix=$(mktemp -d)
program_pid=
cleanup() {
    if [ -n "$program_pid" ]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
    rm -rf "$prefix"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > /dev/null

folder=$prefix/lib/zelvo-converter
[ -x "$folder/zelvo-converter" ] || fail "no program in $folder"
cmp -s "$engine" "$folder/SkinH_EL.dll" || fail "the engine beside the program is not the built one"
[ -L "$prefix/bin/zelvo-converter" ] || fail "bin/zelvo-converter is not a link"
[ "$(readlink -f "$prefix/bin/zelvo-converter")" = "$(readlink -f "$folder/zelvo-converter")" ] ||
    fail "bin/zelvo-converter does not lead to the program"

entry=$prefix/share/applications/zelvo-converter.desktop
[ -f "$entry" ] || fail "no desktop entry"
for line in 'Type=Application' 'Name=Zelvo图片格式转换器' 'Exec=zelvo-converter' \
            'Icon=zelvo-converter' 'Categories=Graphics;'; do
    grep -qxF "$line" "$entry" || fail "desktop entry lacks $line"
done
if command -v desktop-file-validate > /dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
fi
icon=$prefix/share/icons/hicolor/72x72/apps/zelvo-converter.png
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the icon is not a PNG"

before=$(ls -A "$folder")
QT_QPA_PLATFORM=offscreen "$prefix/bin/zelvo-converter" > /dev/null 2>&1 &
program_pid=$!
for _ in $(seq 600); do
    if grep -qF "$folder/SkinH_EL.dll" "/proc/$program_pid/maps" 2>/dev/null; then
        [ "$(ls -A "$folder")" = "$before" ] || fail "the program wrote into its installed folder"
        echo "installed layout ok; the engine is loaded from $folder"
        exit 0
    fi
    kill -0 "$program_pid" 2>/dev/null || fail "the installed program ended at start"
    sleep 0.1
done
fail "the installed program never loaded the engine beside it"
