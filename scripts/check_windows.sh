#!/usr/bin/env bash
# Compiles the parts of the converter that do not use Qt as a Windows build would see them, with
# the MinGW-w64 cross compiler, to catch code that only builds on Linux:
#   scripts/check_windows.sh
# That is the imaging layer (load, save, the codecs, safe replacement of files), the skin engine's
# file format, the skin catalogue, the skin packer, the one-shot converter and the file identities
# of the folder walks. The codec libraries' Windows builds are not in Debian, so their Linux
# headers stand in and nothing is linked: this checks our code (its _WIN32 branches, and no
# POSIX-only calls outside them), not the libraries. Qt's Windows build is not in Debian either;
# the windowed parts are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh g++-mingw-w64-x86-64-posix >/dev/null
compiler=x86_64-w64-mingw32-g++-posix

headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for header in jpeglib.h jmorecfg.h jerror.h jconfig.h spng.h zlib.h zconf.h libdeflate.h \
              gif_lib.h libimagequant.h tiffio.h tiff.h tiffvers.h tiffconf.h; do
    found=$(ls /usr/include/"$header" /usr/include/*/"$header" 2>/dev/null | head -n 1 || true)
    [ -n "$found" ] || { echo "no $header found" >&2; exit 1; }
    ln -s "$found" "$headers/$header"
done

sources=(platform/imaging/*.cpp platform/imaging/*/*.cpp platform/skinengine/skin_format.cpp skins/skin_catalogue.cpp
         tools/skinpack/skinpack.cpp bench/bench_one.cpp convert/walked_files.cpp)
failed=0
for source in "${sources[@]}"; do
    if ! "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$headers" \
            -Iplatform/imaging -Iplatform/imaging/include -Iplatform/skinengine -Iskins -Iconvert "$source"; then
        echo "FAILED: $source" >&2
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "${#sources[@]} files compile for Windows (MinGW-w64, syntax only)"
exit $failed
