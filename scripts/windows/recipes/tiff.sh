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
