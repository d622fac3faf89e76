build_libdeflate() {
    # Version 1.14 has only a Makefile for Unix-like hosts; its library is the C files of lib/.
    local src; src=$(fetch libdeflate libdeflate0)
    c_library libdeflate libdeflate "$src"/lib/*.c "$src"/lib/x86/*.c "$src"/lib/arm/*.c \
        -- -fomit-frame-pointer -std=c99 -I"$src"
    cp "$src/libdeflate.h" "$prefix/include/"
    install_pc libdeflate "$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$src/libdeflate.h")"
}
