# Little CMS, for libjxl's colour management and the decoders' colour descriptions. Its meson
# build exports the whole API from a static library on Windows (CMS_DLL_BUILD); the library is
# the C files of src/, with threads as in Debian's build.
build_lcms2() {
    local src; src=$(fetch lcms2 liblcms2-2)
    c_library lcms2 liblcms2 "$src"/src/*.c -- -I"$src/include" -DHasTHREADS=1 -DHAVE_GMTIME_S=1
    cp "$src/include/lcms2.h" "$src/include/lcms2_plugin.h" "$prefix/include/"
    install_pc lcms2 "$(sed -n "s/^ *version: '\(.*\)',/\1/p" "$src/meson.build" | head -n 1)"
    check_static_link lcms2 lcms2 lcms2
}
