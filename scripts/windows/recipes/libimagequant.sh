# Version 2 is plain C: its own configure and Makefile, cross-compiled, with OpenMP and SSE as in
# Debian's build (SSE said, not left to the configure's look at the building machine), and with a
# stable sort in place of qsort (libimagequant/stable-sort.patch says why).
build_libimagequant() {
    local src obj; src=$(fetch libimagequant libimagequant0)
    obj=$(copy_source libimagequant "$src")
    if grep -n '\bqsort(' "$obj"/{libimagequant,mediancut,nearest,pam,kmeans,blur,mempool}.c; then
        echo "libimagequant: a qsort left unstable" >&2
        return 1
    fi
    (cd "$obj" && ./configure --prefix="$prefix" CC="$CC" --with-openmp --enable-sse >/dev/null \
        && make -j "$jobs" AR="$AR" static >/dev/null \
        && "$CC" -O2 -c stable_qsort.c -o stable_qsort.o && "$AR" rs libimagequant.a stable_qsort.o)
    cp "$obj/libimagequant.a" "$prefix/lib/"
    cp "$obj/libimagequant.h" "$prefix/include/"
    install_pc libimagequant "$(sed -n 's/^#define LIQ_VERSION_STRING "\(.*\)"/\1/p' "$obj/libimagequant.h")"
}
