#!/usr/bin/env bash
# Builds the converter for 64-bit Windows on this Debian machine and packs it:
#   scripts/windows.sh           dependencies (first run only), the program, dist/zelvo-converter-windows-x64.zip
#   scripts/windows.sh --deps    only the dependencies
#   scripts/windows.sh --test [--update-screenshot] [TEST_PROGRAM...]
#                                the above, then the Windows build's tests under Wine (headless,
#                                Xvfb): every test program, the byte comparison with the Linux build
#                                and the window; with names, only those test programs. The window's
#                                screenshot goes to build-windows/window/; --update-screenshot also
#                                copies it to docs/windows.png when the window's checks pass
#   scripts/windows.sh --program only the program, from dependencies an earlier run left in the
#                                cache; says so and does nothing when they or the tools are missing
# Run as root on Debian 12. It installs the MinGW-w64 cross compilers and Wine, and builds every
# library the program links (static Qt, the codecs, GoogleTest) for Windows from Debian's own
# source packages, the same versions the Linux build uses. What it builds stays in a cache folder
# outside the checkout (ZELVO_WINDOWS_CACHE, by default /var/cache/zelvo-windows), so a second run
# only builds the program.
#
# The parts live in scripts/windows/: the list of libraries (dependencies), a recipe for each
# (recipes/NAME.sh, its patches and files in recipes/NAME/), the helpers they share (common.sh),
# the program and its zip (program.sh) and the tests under Wine (tests.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)

mode=all
update_screenshot=0
only_tests=()
case "${1:-}" in
    --deps) mode=deps ;;
    --test) mode=test ;;
    --program) mode=program ;;
    "") ;;
    *) echo "usage: $0 [--deps|--program|--test [--update-screenshot] [TEST_PROGRAM...]]" >&2; exit 2 ;;
esac
if [ "$mode" = test ]; then
    shift
    for argument in "$@"; do
        case "$argument" in
            --update-screenshot) update_screenshot=1 ;;
            -*) echo "unknown option $argument" >&2; exit 2 ;;
            *) only_tests+=("$argument") ;;
        esac
    done
elif [ $# -gt 1 ]; then
    echo "usage: $0 [--deps|--program|--test [--update-screenshot] [TEST_PROGRAM...]]" >&2; exit 2
fi

cache=${ZELVO_WINDOWS_CACHE:-/var/cache/zelvo-windows}
prefix=$cache/prefix
jobs=${ZELVO_WINDOWS_JOBS:-2}
triplet=x86_64-w64-mingw32
export ZELVO_WINDOWS_PREFIX=$prefix
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
CC=$triplet-gcc-posix
AR=$triplet-gcc-ar-posix
RANLIB=$triplet-gcc-ranlib-posix

# Everything is read before anything runs, so the scripts may be edited while a long build is going.
source scripts/windows/common.sh
source scripts/windows/program.sh
source scripts/windows/tests.sh
read_dependencies

main() {
    local started=$SECONDS
    if [ "$mode" = program ]; then
        if ! dependencies_ready; then
            log "no complete Windows dependencies in $cache (or no MinGW-w64/Wine): Windows build skipped"
            return 0
        fi
        build_program
        log "done in $((SECONDS - started)) s"
        return 0
    fi
    mkdir -p "$cache/src" "$cache/build" "$cache/stamps" "$cache/logs" "$prefix/lib/pkgconfig" "$prefix/include"
    install_tools
    build_dependencies
    [ "$mode" = deps ] && return
    build_program
    package
    log "done in $((SECONDS - started)) s"
    [ "$mode" != test ] || run_tests
}

# Sourced (to try a recipe on its own: source scripts/windows.sh; step NAME), it only defines.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main; exit; fi
