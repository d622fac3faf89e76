# liblzma, for libtiff's LZMA codec, with threads as Debian builds it. Its CMake build writes no
# pkg-config file; ours says LZMA_API_STATIC, without which lzma.h asks for the DLL.
build_xz() {
    local src; src=$(fetch xz-utils liblzma5)
    cmake_dep xz "$src" -DCMAKE_C_FLAGS=-DLZMA_API_STATIC -DBUILD_TESTING=OFF
    install_pc xz "$(sed -n 's/^#define LZMA_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' \
        "$src/src/liblzma/api/lzma/version.h" | paste -sd.)"
}
