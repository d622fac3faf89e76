# JPEG XL, on the brotli, highway and lcms2 above (as Debian builds it: the system's, not the
# copies in its source, and lcms2 rather than skcms), with its thread pool; the libraries alone.
# Its pkg-config files leave the static define to Cflags.private, which a plain --cflags does not
# give: without it jxl/jxl_export.h asks for the DLL, so it goes into Cflags.
build_libjxl() {
    cmake_dep libjxl "$(fetch jpeg-xl libjxl0.7)" \
        -DJPEGXL_FORCE_SYSTEM_BROTLI=ON -DJPEGXL_FORCE_SYSTEM_HWY=ON -DJPEGXL_FORCE_SYSTEM_LCMS2=ON \
        -DJPEGXL_ENABLE_SKCMS=OFF -DJPEGXL_BUNDLE_SKCMS=OFF -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_MANPAGES=OFF \
        -DJPEGXL_ENABLE_BENCHMARK=OFF -DJPEGXL_ENABLE_EXAMPLES=OFF -DJPEGXL_ENABLE_JNI=OFF \
        -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF -DJPEGXL_ENABLE_PLUGINS=OFF \
        -DJPEGXL_ENABLE_DOXYGEN=OFF -DJPEGXL_ENABLE_VIEWERS=OFF -DJPEGXL_ENABLE_FUZZERS=OFF \
        -DJPEGXL_ENABLE_COVERAGE=OFF -DJPEGXL_ENABLE_TCMALLOC=OFF -DBUILD_TESTING=OFF
    sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DJXL_STATIC_DEFINE/' "$prefix/lib/pkgconfig/libjxl.pc"
    sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DJXL_THREADS_STATIC_DEFINE/' "$prefix/lib/pkgconfig/libjxl_threads.pc"
    check_static_link libjxl libjxl jxl brotlidec brotlienc brotlicommon hwy lcms2
    check_static_link libjxl libjxl_threads jxl_threads
}
