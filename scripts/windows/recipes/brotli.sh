# Brotli, for libjxl. Version 1.0.9's CMake build makes shared and static libraries side by side
# (libbrotlidec-static.a beside the DLL's import library libbrotlidec.dll.a): the static ones take
# the plain names, which its pkg-config files give, and the DLLs go.
build_brotli() {
    cmake_dep brotli "$(fetch brotli libbrotli1)" -DBROTLI_DISABLE_TESTS=ON
    local part
    for part in common dec enc; do
        mv -f "$prefix/lib/libbrotli$part-static.a" "$prefix/lib/libbrotli$part.a"
        rm -f "$prefix/lib/libbrotli$part.dll.a" "$prefix/bin/libbrotli$part.dll"
    done
    rm -f "$prefix/bin/brotli.exe"
}
