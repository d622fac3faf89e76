# libwebp with its demux and mux libraries (the WebP decoder's, and libtiff's WebP codec, as
# Debian's libtiff has it); no tools.
build_libwebp() {
    cmake_dep libwebp "$(fetch libwebp libwebp7)" \
        -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
        -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
        -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
    check_static_link libwebp libwebpdemux webpdemux webp
    check_static_link libwebp libwebpmux webpmux webp
}
