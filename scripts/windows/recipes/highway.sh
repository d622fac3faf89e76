# Highway, the SIMD library under libjxl; without its contrib part (sorting, image helpers), which
# Debian builds for a package of its own and libjxl does not use, and without tests.
build_highway() {
    cmake_dep highway "$(fetch highway libhwy1)" \
        -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF -DBUILD_TESTING=OFF
}
