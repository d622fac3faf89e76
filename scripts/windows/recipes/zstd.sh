# The library alone, for libtiff's ZSTD codec; with the legacy formats, as Debian builds it.
build_zstd() {
    local src; src=$(fetch libzstd libzstd1)
    cmake_dep zstd "$src/build/cmake" \
        -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
        -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=ON \
        -DZSTD_MULTITHREAD_SUPPORT=ON
}
