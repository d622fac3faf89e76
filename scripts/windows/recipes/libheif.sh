# HEIF and AVIF, with libde265 and dav1d built in (not as plugins, which would be DLLs) and the
# header compression (zlib) Debian's build has; no encoders.
build_libheif() {
    local src; src=$(fetch libheif libheif1)
    apply_patches libheif "$src"
    cmake_dep libheif "$src" \
        -DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
        -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF \
        -DWITH_X265=OFF -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF -DWITH_EXAMPLES=OFF \
        -DWITH_DEFLATE_HEADER_COMPRESSION=ON -DBUILD_TESTING=OFF \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
    check_static_link libheif libheif heif de265 dav1d z
}
