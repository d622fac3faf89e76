# Not used by the imaging layer: Qt reads its PNGs with it (the window's banner), and the PNG tests
# write reference files with it.
build_libpng() {
    cmake_dep libpng "$(fetch libpng1.6 libpng16-16)" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
}
