# The program reads and writes JPEG through libjpeg's API; the TurboJPEG one is built for the JPEG
# tests, which check our output with it.
build_libjpeg_turbo() {
    cmake_dep libjpeg-turbo "$(fetch libjpeg-turbo libjpeg62-turbo)" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF \
        -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include"
}
