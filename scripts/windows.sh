#!/usr/bin/env bash
# Builds the converter for 64-bit Windows on this Debian machine and packs it:
#   scripts/windows.sh           dependencies (first run only), the program, dist/zelvo-converter-windows-x64.zip
#   scripts/windows.sh --deps    only the dependencies
#   scripts/windows.sh --test    the above, then the Windows build's tests under Wine (headless, Xvfb)
#   scripts/windows.sh --program only the program, from dependencies an earlier run left in the
#                                cache; says so and does nothing when they or the tools are missing
# Run as root on Debian 12. It installs the MinGW-w64 cross compilers and Wine, and builds every
# library the program links (static Qt, the codecs, GoogleTest) for Windows from Debian's own
# source packages, the same versions the Linux build uses. What it builds stays in a cache folder
# outside the checkout (ZELVO_WINDOWS_CACHE, by default /var/cache/zelvo-windows), so a second run
# only builds the program.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

mode=all
case "${1:-}" in
    --deps) mode=deps ;;
    --test) mode=test ;;
    --program) mode=program ;;
    "") ;;
    *) echo "usage: $0 [--deps|--program|--test]" >&2; exit 2 ;;
esac

cache=${ZELVO_WINDOWS_CACHE:-/var/cache/zelvo-windows}
prefix=$cache/prefix
jobs=${ZELVO_WINDOWS_JOBS:-2}
triplet=x86_64-w64-mingw32
export ZELVO_WINDOWS_PREFIX=$prefix
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
CC=$triplet-gcc-posix
AR=$triplet-gcc-ar-posix
RANLIB=$triplet-gcc-ranlib-posix

log() { printf '[windows.sh %(%H:%M:%S)T] %s\n' -1 "$*"; }

# --- tools -------------------------------------------------------------------------------------
install_tools() {
    bash scripts/setup.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        binutils-mingw-w64-x86-64 wine wine64 nasm dpkg-dev zip xdotool >/dev/null
}

# apt-get source needs a deb-src entry; Debian 12 keeps its sources in deb822 form.
ensure_deb_src() {
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx 'Sources'; then
        return
    fi
    local list=/etc/apt/sources.list.d/zelvo-deb-src.sources
    log "adding $list"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources \
            | sed 's/^Types:.*/Types: deb-src/' > "$list"
    else
        cat > "$list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    apt-get update -qq
}

# fetch SOURCE BINARY: unpacks Debian's source package SOURCE, at the version of the installed
# BINARY package where the mirror still has it (else the newest version it has), and prints the
# unpacked folder.
fetch() {
    local source=$1 binary=$2 installed dir version
    installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
    dir=$cache/src/$source
    if [ -f "$dir/.unpacked" ] && [ "$(head -n 1 "$dir/.unpacked")" = "${installed:-any}" ]; then
        find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
        return
    fi
    ensure_deb_src >&2
    rm -rf "$dir" && mkdir -p "$dir"
    for version in $installed $(apt-cache showsrc "$source" 2>/dev/null | sed -n 's/^Version: //p'); do
        if (cd "$dir" && apt-get source -qq "$source=$version") >&2 2>/dev/null; then
            printf '%s\n%s\n' "${installed:-any}" "$version" > "$dir/.unpacked"
            [ "$version" = "$installed" ] || log "$source: $installed is gone from the mirror, built $version" >&2
            find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
            return
        fi
        rm -rf "${dir:?}"/*
    done
    echo "cannot fetch the source of $source" >&2
    return 1
}

# What a step's stamp holds: a digest of its recipe's text and of the stamps of the steps it
# builds on (builds_on), so that a changed recipe, or a rebuilt library under it, builds it again
# and an unchanged one is skipped.
declare -A builds_on=([libwebp]="" [tiff]="zlib libdeflate libjpeg_turbo libwebp"
                      [qt_jpeg]="libjpeg_turbo qtbase")
recipe_of() {
    local dependency
    { declare -f "build_$1"
      for dependency in ${builds_on[$1]:-}; do cat "$cache/stamps/$dependency" 2>/dev/null; done
    } | sha256sum | cut -c1-16
}

# step NAME: runs build_NAME once, as its stamp says.
step() {
    local name=$1 recipe stamp=$cache/stamps/$1 started
    recipe=$(recipe_of "$name")
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
        return
    fi
    started=$SECONDS
    log "building $name"
    rm -f "$cache/logs/$name.log"
    "build_$name"
    echo "$recipe" > "$stamp"
    log "built $name in $((SECONDS - started)) s"
}

# quiet NAME command...: runs the command with its output in the step's log, shown on failure.
quiet() {
    local name=$1; shift
    if ! "$@" >> "$cache/logs/$name.log" 2>&1; then
        tail -n 40 "$cache/logs/$name.log" >&2
        echo "FAILED: $name (log: $cache/logs/$name.log)" >&2
        return 1
    fi
}

# Other checkouts may build the program from the cache while a library is rebuilt, so a library
# is installed into a folder of its own first, and each of its files then takes its place in the
# prefix in one rename: a build never reads half a file.
install_into_prefix() { # install_into_prefix NAME BUILD_DIR
    local stage=$cache/stage/$1 file
    rm -rf "$stage"
    DESTDIR=$stage quiet "$1" cmake --install "$2"
    (cd "$stage$prefix" && find . ! -type d) | while read -r file; do
        mkdir -p "$(dirname "$prefix/$file")"
        mv -f "$stage$prefix/$file" "$prefix/$file"
    done
    rm -rf "$stage"
}

cmake_dep() { # cmake_dep NAME SOURCE_DIR [cmake options...]
    local name=$1 src=$2; shift 2
    [ -d "$src" ] || { echo "no source for $name" >&2; return 1; }
    rm -rf "$cache/build/$name"
    quiet "$name" cmake -S "$src" -B "$cache/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
    quiet "$name" cmake --build "$cache/build/$name" -j "$jobs"
    install_into_prefix "$name" "$cache/build/$name"
}

# --- the codec libraries -----------------------------------------------------------------------
build_zlib() {
    # Debian's source leaves out zlib's Windows makefiles; the library is a handful of C files.
    local src obj; src=$(fetch zlib zlib1g)
    obj=$cache/build/zlib && rm -rf "$obj" && mkdir -p "$obj"
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
             inftrees trees uncompr zutil; do
        "$CC" -O2 -Wall -c "$src/$c.c" -o "$obj/$c.o"
    done
    rm -f "$prefix/lib/libz.a"
    "$AR" rcs "$prefix/lib/libz.a" "$obj"/*.o
    cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
    local version; version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")
    cat > "$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

build_libdeflate() {
    # Version 1.14 has only a Makefile for Unix-like hosts; its library is the C files of lib/.
    local src obj; src=$(fetch libdeflate libdeflate0)
    obj=$cache/build/libdeflate && rm -rf "$obj" && mkdir -p "$obj"
    for c in "$src"/lib/*.c "$src"/lib/x86/*.c "$src"/lib/arm/*.c; do
        "$CC" -O2 -fomit-frame-pointer -std=c99 -Wall -I"$src" -c "$c" \
            -o "$obj/$(basename "$(dirname "$c")")_$(basename "$c" .c).o"
    done
    rm -f "$prefix/lib/libdeflate.a"
    "$AR" rcs "$prefix/lib/libdeflate.a" "$obj"/*.o
    cp "$src/libdeflate.h" "$prefix/include/"
    local version; version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$src/libdeflate.h")
    cat > "$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: $version
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF
}

# The program reads and writes JPEG through libjpeg's API; the TurboJPEG one is built for the JPEG
# tests, which check our output with it.
build_libjpeg_turbo() {
    cmake_dep libjpeg-turbo "$(fetch libjpeg-turbo libjpeg62-turbo)" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF \
        -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include"
}

# Not used by the imaging layer: Qt reads its PNGs with it (the window's banner), and the PNG tests
# write reference files with it.
build_libpng() {
    cmake_dep libpng "$(fetch libpng1.6 libpng16-16)" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
}

build_libspng() {
    # One C file; its CMake build cannot make the static library alone.
    local src obj; src=$(fetch libspng libspng0)
    obj=$cache/build/libspng && rm -rf "$obj" && mkdir -p "$obj"
    "$CC" -O2 -Wall -std=c99 -DSPNG_STATIC -I"$prefix/include" -c "$src/spng/spng.c" -o "$obj/spng.o"
    rm -f "$prefix/lib/libspng.a"
    "$AR" rcs "$prefix/lib/libspng.a" "$obj/spng.o"
    cp "$src/spng/spng.h" "$prefix/include/"
    local version; version=$(sed -n 's/^#define SPNG_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' \
        "$prefix/include/spng.h" | paste -sd.)
    cat > "$prefix/lib/pkgconfig/spng.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: spng
Description: PNG decoding and encoding library
Version: $version
Requires.private: zlib
Libs: -L\${libdir} -lspng
Libs.private: -lz
Cflags: -I\${includedir} -DSPNG_STATIC
EOF
}

build_giflib() {
    local src obj; src=$(fetch giflib libgif7)
    obj=$cache/build/giflib && rm -rf "$obj" && mkdir -p "$obj"
    for c in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
        [ -f "$src/$c.c" ] || continue
        "$CC" -O2 -Wall -std=gnu99 -c "$src/$c.c" -o "$obj/$c.o"
    done
    rm -f "$prefix/lib/libgif.a"
    "$AR" rcs "$prefix/lib/libgif.a" "$obj"/*.o
    cp "$src/gif_lib.h" "$prefix/include/"
}

build_libwebp() {
    # The library alone, for libtiff's WebP codec, as Debian's libtiff has it.
    cmake_dep libwebp "$(fetch libwebp libwebp7)" \
        -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
        -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
        -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

build_tiff() {
    cmake_dep tiff "$(fetch tiff libtiff6)" \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
        -Djpeg=ON -Dzlib=ON -Dlibdeflate=ON -Dpixarlog=ON -Dwebp=ON \
        -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dlerc=OFF -Dold-jpeg=ON -Djpeg12=OFF \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include" \
        -DDeflate_LIBRARY="$prefix/lib/libdeflate.a" -DDeflate_INCLUDE_DIR="$prefix/include" \
        -DWebP_LIBRARY="$prefix/lib/libwebp.a" -DWebP_INCLUDE_DIR="$prefix/include"
    grep -q 'libwebp' "$prefix/lib/pkgconfig/libtiff-4.pc"
}

build_libimagequant() {
    # Version 2 is plain C: its own configure and Makefile, cross-compiled, with OpenMP as in
    # Debian's build. It sorts with qsort (the palette by popularity, a box's channels by
    # variance, the nearest-colour tree's entries by distance), and equal keys come out in the
    # order the C library's sort leaves them: glibc's is a stable merge sort, msvcrt's is not. A
    # stable sort of its own in every one of these places gives the Windows build the same
    # palettes and the same nearest colours as the Linux one.
    local src; src=$(fetch libimagequant libimagequant0)
    local obj=$cache/build/libimagequant && rm -rf "$obj" && cp -r "$src" "$obj"
    cat > "$obj/stable_qsort.c" <<'EOF'
#include <stdlib.h>
#include <string.h>
/* Insertion sort: stable, and what it orders holds at most 256 entries. */
void liq_stable_qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
    unsigned char *items = base, *held = malloc(size);
    if (!held) { qsort(base, count, size, compare); return; }
    for (size_t i = 1; i < count; i++) {
        size_t j = i;
        memcpy(held, items + i * size, size);
        while (j > 0 && compare(items + (j - 1) * size, held) > 0) {
            memcpy(items + j * size, items + (j - 1) * size, size);
            j--;
        }
        memcpy(items + j * size, held, size);
    }
    free(held);
}
EOF
    sed -i 's/^\(LIQ_NONNULL static void sort_palette_qsort\)/void liq_stable_qsort(void *, size_t, size_t, int (*)(const void *, const void *));\n\1/; s/    qsort(map->palette/    liq_stable_qsort(map->palette/' "$obj/libimagequant.c"
    grep -q 'liq_stable_qsort(map->palette' "$obj/libimagequant.c"
    local file
    for file in mediancut.c nearest.c; do
        sed -i 's/\bqsort(/liq_stable_qsort(/' "$obj/$file"
        sed -i '1i #include <stddef.h>' "$obj/$file"
        sed -i '2i void liq_stable_qsort(void *, size_t, size_t, int (*)(const void *, const void *));' "$obj/$file"
    done
    if grep -n '\bqsort(' "$obj"/{libimagequant,mediancut,nearest,pam,kmeans,blur,mempool}.c; then
        echo "libimagequant: a qsort left unstable" >&2
        return 1
    fi
    (cd "$obj" && ./configure --prefix="$prefix" CC="$CC" --with-openmp >/dev/null \
        && make -j "$jobs" AR="$AR" static >/dev/null \
        && "$CC" -O2 -c stable_qsort.c -o stable_qsort.o && "$AR" rs libimagequant.a stable_qsort.o)
    cp "$obj/libimagequant.a" "$prefix/lib/"
    cp "$obj/libimagequant.h" "$prefix/include/"
    local version; version=$(sed -n 's/^#define LIQ_VERSION_STRING "\(.*\)"/\1/p' "$obj/libimagequant.h")
    cat > "$prefix/lib/pkgconfig/imagequant.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: imagequant
Description: Small, portable C library for high-quality conversion of RGBA images to 8-bit indexed-color (palette) images.
Version: $version
Libs: -L\${libdir} -limagequant -fopenmp
Cflags: -I\${includedir}
EOF
}

build_googletest() {
    cmake_dep googletest "$(fetch googletest googletest)" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

# --- Qt ------------------------------------------------------------------------------------------
# qtbase at the host tools' version, static, the modules a Widgets program and its tests need.
# Debian's source leaves out the tablet header (wintab.h), so no tablet events; OpenGL keeps its
# default (dynamic): the Windows platform plugin does not build without it. Text is laid out by
# the system's font engines (GDI, DirectWrite), without HarfBuzz, and the Direct2D platform,
# which the program does not use, is left out: a third less to compile.
build_qtbase() {
    local src; src=$(fetch qt6-base qt6-base-dev-tools)
    # 6.4.2 compiles the DirectWrite font database only with the Direct2D platform, yet the
    # Windows platform plugin refers to it without: it is an option (fontengine=directwrite) the
    # program does not use, so the plugin is made to ask for Direct2D too.
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
        "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
    # An interrupted build goes on where it stopped; configuring again keeps what still fits.
    quiet qtbase cmake -S "$src" -B "$cache/build/qtbase" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/qt6" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DBUILD_SHARED_LIBS=OFF \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
        -DFEATURE_harfbuzz=OFF -DFEATURE_direct2d=OFF \
        -DFEATURE_system_zlib=ON -DFEATURE_system_png=ON -DFEATURE_jpeg=OFF \
        -DFEATURE_system_jpeg=OFF \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
        -DPNG_LIBRARY="$prefix/lib/libpng.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include"
    quiet qtbase cmake --build "$cache/build/qtbase" -j "$jobs"
    quiet qtbase cmake --install "$cache/build/qtbase"
}

# Qt's JPEG image plugin (QImage reading and writing JPEG, as the Linux Qt does), built on its own
# against the installed static Qt with Qt's own build rules and the libjpeg-turbo above: it needs
# only QtGui and its private headers, so Qt itself is not built again. It is installed into a copy
# of the Qt folder, which then changes places with the installed one in a single rename.
build_qt_jpeg() {
    local src; src=$(fetch qt6-base qt6-base-dev-tools)
    local project=$cache/build/qt_jpeg-project obj=$cache/build/qt_jpeg next=$cache/build/qt6-next
    rm -rf "$project" "$obj" "$next" && mkdir -p "$project"
    cat > "$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(QtJpegPlugin VERSION 6.4.2 LANGUAGES C CXX)
find_package(Qt6 ${PROJECT_VERSION} CONFIG REQUIRED COMPONENTS BuildInternals Core Gui)
qt_build_repo_begin()
add_subdirectory(${QT_SOURCE_DIR}/src/plugins/imageformats/jpeg jpeg)
qt_build_repo_end()
EOF
    quiet qt_jpeg cmake -S "$project" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix/qt6" -DQT_SOURCE_DIR="$src" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include"
    quiet qt_jpeg cmake --build "$obj" -j "$jobs"
    cp -a "$prefix/qt6" "$next"
    quiet qt_jpeg cmake --install "$obj" --prefix "$next"
    exchange "$next" "$prefix/qt6"
    rm -rf "$next"
}

# exchange A B: A and B change places in one step (renameat2 with RENAME_EXCHANGE), so that B's
# path never names a missing or half-filled folder.
exchange() {
    python3 - "$1" "$2" <<'EOF'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, os.fsencode(sys.argv[1]), AT_FDCWD, os.fsencode(sys.argv[2]), RENAME_EXCHANGE):
    error = ctypes.get_errno()
    raise OSError(error, os.strerror(error), sys.argv[1])
EOF
}

build_dependencies() {
    local started=$SECONDS
    step zlib
    step libdeflate
    step libjpeg_turbo
    step libpng
    step libspng
    step giflib
    step libwebp
    step tiff
    step libimagequant
    step googletest
    step qtbase
    step qt_jpeg
    log "dependencies ready in $((SECONDS - started)) s ($prefix)"
}

# --- the program --------------------------------------------------------------------------------
build=$repo/build-windows
shared=${ZELVO_SHARED_DIR:-$repo/../shared}
programs=(zelvo-converter SkinH_EL zelvo-bench-one)
test_programs=(test_testdata test_jpeg test_png test_gif test_tiff test_bmp_layout test_roundtrip
               test_sample_formats test_carried test_truncated test_skin_files test_skin_engine
               test_startup_skin test_image_codec test_start_command test_folder_batch
               test_windows_files test_windows_engine)

wine_environment() {
    export WINEPREFIX=$cache/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}


build_program() {
    local started=$SECONDS targets=("${programs[@]}")
    [ "$mode" = test ] && targets+=("${test_programs[@]}")
    wine_environment
    # The build runs the skin packer it builds, under Wine. pkg-config is asked again at every
    # configure (-U): a library rebuilt in the cache may need others after it than before.
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -U '__pkg_config_checked_*' \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix/qt6;$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DCMAKE_CROSSCOMPILING_EMULATOR="env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;wine" \
        -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_BENCH=ON \
        -DZELVO_TESTDATA_DIR:STRING="Z:$(realpath -m "$shared/testdata")" \
        -DZELVO_BENCHDATA_DIR:STRING="Z:$(realpath -m "$shared/bench")" \
        ${ZELVO_WINDOWS_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$ZELVO_WINDOWS_LAUNCHER} \
        ${ZELVO_WINDOWS_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$ZELVO_WINDOWS_LAUNCHER} >/dev/null
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
    log "program built in $((SECONDS - started)) s"
}

package() {
    local stage=$build/zip zip=$repo/dist/zelvo-converter-windows-x64.zip
    rm -rf "$stage" && mkdir -p "$stage" "$repo/dist"
    cp "$build/bin/zelvo-converter.exe" "$build/bin/zelvo-bench-one.exe" "$stage/"
    cat > "$stage/README.txt" <<'EOF'
Zelvo科技图片格式转换器 - image format converter, Windows x64

zelvo-converter.exe   the program. Start it from a folder you can write to: at its first start it
                      writes its skin engine SkinH_EL.dll next to itself (hidden) and loads it
                      from there.
zelvo-bench-one.exe   one conversion from the command line, through the same codecs:
                      zelvo-bench-one <source> <1-5> <destination>   (1 bmp, 2 jpg, 3 gif, 4 tiff, 5 png)

Both are self-contained: Qt and the codec libraries are linked in; they need only DLLs that
every Windows has.
EOF
    rm -f "$zip"
    (cd "$stage" && zip -q -9 -X "$zip" zelvo-converter.exe zelvo-bench-one.exe README.txt)
    log "packed $zip"
    unzip -l "$zip"
}

# --- the tests under Wine ---------------------------------------------------------------------------
run_tests() {
    wine_environment
    local results=$build/test-results failed=0 display=90 t exe summary
    rm -rf "$results" && mkdir -p "$results"
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    local xvfb=$!
    trap 'kill $xvfb 2>/dev/null; wineserver -k 2>/dev/null || true' EXIT
    export DISPLAY=:$display
    wineserver -p  # one server for every run below, instead of one per program started
    wine cmd /c ver >/dev/null 2>&1 || true

    log "imported DLLs"
    for exe in "$build/bin/zelvo-converter.exe" "$build/platform/skinengine/SkinH_EL.dll"; do
        echo "$(basename "$exe"): $($triplet-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | paste -sd' ')"
    done | tee "$results/imports.txt"

    log "test programs under Wine"
    for t in "${test_programs[@]}"; do
        exe=$(find "$build/tests" -name "$t.exe" | head -n 1)
        if (cd "$(dirname "$exe")" && wine "$exe" --gtest_brief=1 > "$results/$t.log" 2>&1); then
            summary="passed"
        else
            summary="FAILED"; failed=1
        fi
        printf '  %-20s %s (%s)\n' "$t" "$summary" \
            "$(grep -aE '^\[  (PASSED|FAILED|SKIPPED) ' "$results/$t.log" | tr -d '\r' | paste -sd' ')"
    done | tee "$results/tests.txt"
    grep -q FAILED "$results/tests.txt" && failed=1

    log "every test picture to every format, Linux build against Windows build"
    cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$repo/build" -j "$jobs" --target zelvo-bench-one >/dev/null
    python3 scripts/windows_compare.py "$repo/build/bin/zelvo-bench-one" \
        "$build/bin/zelvo-bench-one.exe" "$build/compare" "$shared/testdata" "$shared/bench" \
        | tee "$results/compare.txt" || failed=1

    log "the window"
    python3 scripts/windows_window.py "$build/bin/zelvo-converter.exe" \
        "$build/platform/skinengine/SkinH_EL.dll" "$build/window" "$repo/docs/windows.png" \
        | tee "$results/window.txt" || failed=1
    grep -q '^FAILED' "$results/window.txt" && failed=1

    [ $failed -eq 0 ] && log "all Windows tests passed" || log "SOME WINDOWS TESTS FAILED (logs: $results)"
    return $failed
}

# True when every dependency was built by the current recipe and the tools are installed.
dependencies_ready() {
    local name
    command -v $triplet-g++-posix >/dev/null && command -v wine >/dev/null || return 1
    for name in zlib libdeflate libjpeg_turbo libpng libspng giflib libwebp tiff libimagequant \
                googletest qtbase qt_jpeg; do
        [ "$(cat "$cache/stamps/$name" 2>/dev/null)" = "$(recipe_of "$name")" ] || return 1
    done
}

main() {
    local started=$SECONDS
    if [ "$mode" = program ]; then
        if ! dependencies_ready; then
            log "no complete Windows dependencies in $cache (or no MinGW-w64/Wine): Windows build skipped"
            return 0
        fi
        build_program
        log "done in $((SECONDS - started)) s"
        return 0
    fi
    mkdir -p "$cache/src" "$cache/build" "$cache/stamps" "$cache/logs" "$prefix/lib/pkgconfig" "$prefix/include"
    install_tools
    build_dependencies
    [ "$mode" = deps ] && return
    build_program
    package
    log "done in $((SECONDS - started)) s"
    [ "$mode" != test ] || run_tests
}

# Everything above only defines; bash has read the whole file before anything runs, so the script
# may be edited while a long build is going.
main; exit
