# The HEVC decoder under libheif: the library alone (no dec265 tool, no SDL, no encoder).
build_libde265() {
    cmake_dep libde265 "$(fetch libde265 libde265-0)" \
        -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
}
