# libtiff with the codecs Debian's libtiff has: JPEG (and old JPEG), deflate through zlib and
# libdeflate, PixarLog, WebP, ZSTD, LZMA, JBIG and LERC. liblzma's and LERC's headers ask for
# their DLLs unless told the libraries are static.
build_tiff() {
    cmake_dep tiff "$(fetch tiff libtiff6)" \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
        -Djpeg=ON -Dzlib=ON -Dlibdeflate=ON -Dpixarlog=ON -Dwebp=ON \
        -Djbig=ON -Dlzma=ON -Dzstd=ON -Dlerc=ON -Dold-jpeg=ON -Djpeg12=OFF \
        -DCMAKE_C_FLAGS="-DLZMA_API_STATIC -DLERC_STATIC" \
        -DZLIB_ROOT="$prefix" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include" \
        -DDeflate_LIBRARY="$prefix/lib/libdeflate.a" -DDeflate_INCLUDE_DIR="$prefix/include" \
        -DWebP_LIBRARY="$prefix/lib/libwebp.a" -DWebP_INCLUDE_DIR="$prefix/include" \
        -DZSTD_LIBRARY="$prefix/lib/libzstd.a" -DZSTD_INCLUDE_DIR="$prefix/include" \
        -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$prefix/include" \
        -DJBIG_LIBRARY="$prefix/lib/libjbig.a" -DJBIG_INCLUDE_DIR="$prefix/include" \
        -DLERC_LIBRARY="$prefix/lib/libLerc.a" -DLERC_INCLUDE_DIR="$prefix/include"
    check_static_link tiff libtiff-4 webp zstd lzma jbig Lerc deflate jpeg z
}
