# qtbase at the host tools' version, static, the modules a Widgets program and its tests need.
# Debian's source leaves out the tablet header (wintab.h), so no tablet events; OpenGL keeps its
# default (dynamic): the Windows platform plugin does not build without it. Text is laid out by
# the system's font engines (GDI, DirectWrite), without HarfBuzz, and the Direct2D platform,
# which the program does not use, is left out: a third less to compile (and a patch,
# qtbase/directwrite-needs-direct2d.patch, for what 6.4.2 then gets wrong).
build_qtbase() {
    local src; src=$(fetch qt6-base qt6-base-dev-tools)
    apply_patches qtbase "$src"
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
