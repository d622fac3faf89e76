# The AV1 decoder under libheif (AVIF), with its assembly (nasm) as Debian builds it; Windows
# threads of its own. The library alone: no dav1d tool, no tests.
build_dav1d() {
    meson_dep dav1d "$(fetch dav1d libdav1d6)" -Denable_tools=false -Denable_tests=false \
        -Denable_asm=true
}
