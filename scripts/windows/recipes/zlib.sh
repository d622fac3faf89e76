build_zlib() {
    # Debian's source leaves out zlib's Windows makefiles; the library is a handful of C files.
    local src c files=(); src=$(fetch zlib zlib1g)
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
             inftrees trees uncompr zutil; do
        files+=("$src/$c.c")
    done
    c_library zlib libz "${files[@]}"
    cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
    install_pc zlib "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")"
}
