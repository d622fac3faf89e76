build_libspng() {
    # One C file; its CMake build cannot make the static library alone. Without the SIMD
    # filters, as Debian builds it (enable_opt=false).
    local src; src=$(fetch libspng libspng0)
    c_library libspng libspng "$src/spng/spng.c" -- -std=c99 -DSPNG_STATIC -DSPNG_DISABLE_OPT -I"$prefix/include"
    cp "$src/spng/spng.h" "$prefix/include/"
    install_pc libspng "$(sed -n 's/^#define SPNG_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' \
        "$src/spng/spng.h" | paste -sd.)"
}
