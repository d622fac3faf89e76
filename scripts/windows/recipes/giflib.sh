build_giflib() {
    local src obj; src=$(fetch giflib libgif7)
    obj=$cache/build/giflib && rm -rf "$obj" && mkdir -p "$obj"
    for c in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
        [ -f "$src/$c.c" ] || continue
        "$CC" -O2 -Wall -std=gnu99 -c "$src/$c.c" -o "$obj/$c.o"
    done
    rm -f "$prefix/lib/libgif.a"
    "$AR" rcs "$prefix/lib/libgif.a" "$obj"/*.o
    cp "$src/gif_lib.h" "$prefix/include/"
}
