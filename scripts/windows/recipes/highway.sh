# Highway, the SIMD library under libjxl, with its contrib part as Debian builds it; no tests.
build_highway() {
    cmake_dep highway "$(fetch highway libhwy1)" \
        -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=ON -DBUILD_TESTING=OFF
}
