build_googletest() {
    cmake_dep googletest "$(fetch googletest googletest)" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}
