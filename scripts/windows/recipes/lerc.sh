# The library alone (static, as Debian's build-static), for libtiff's LERC codec.
build_lerc() {
    cmake_dep lerc "$(fetch lerc liblerc4)"
}
