# Qt's JPEG image plugin (QImage reading and writing JPEG, as the Linux Qt does), built on its own
# against the installed static Qt with Qt's own build rules (qt_jpeg/CMakeLists.txt) and the
# libjpeg-turbo above: it needs only QtGui and its private headers, so Qt itself is not built
# again. It is installed into a copy of the Qt folder, which then changes places with the
# installed one in a single rename.
build_qt_jpeg() {
    local src; src=$(fetch qt6-base qt6-base-dev-tools)
    local obj=$cache/build/qt_jpeg next=$cache/build/qt6-next
    rm -rf "$obj" "$next"
    quiet qt_jpeg cmake -S "$windows_dir/recipes/qt_jpeg" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix/qt6" -DQT_SOURCE_DIR="$src" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include"
    quiet qt_jpeg cmake --build "$obj" -j "$jobs"
    cp -a "$prefix/qt6" "$next"
    quiet qt_jpeg cmake --install "$obj" --prefix "$next"
    exchange "$next" "$prefix/qt6"
    rm -rf "$next"
}
