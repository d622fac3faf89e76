# libjbig (jbig.c and its arithmetic coder, as Debian's libjbig0), for libtiff's JBIG codec. Its
# Makefiles are for Unix compilers only.
build_jbigkit() {
    local src; src=$(fetch jbigkit libjbig0)
    c_library jbigkit libjbig "$src/libjbig/jbig.c" "$src/libjbig/jbig_ar.c" -- -Wextra
    cp "$src/libjbig/jbig.h" "$src/libjbig/jbig_ar.h" "$prefix/include/"
}
