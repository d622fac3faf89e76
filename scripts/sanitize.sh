#!/usr/bin/env bash
# Runs the test suite under the memory checkers (optional in CI, slow):
#   scripts/sanitize.sh [asan|valgrind|all] [ctest -R pattern]
# asan:     builds everything with AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#           (ASAN_BUILD overrides) and runs ctest there; any report fails the test that made it.
# valgrind: builds without sanitizers in build-memcheck/ (MEMCHECK_BUILD overrides) and runs every
#           test program under valgrind memcheck; invalid reads/writes, uses of uninitialised
#           values and definite leaks fail. Qt and fontconfig keep caches until exit that show up
#           as leaks of their own; scripts/*.supp hold those, and only those.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-all}
pattern=${2:-}
export QT_QPA_PLATFORM=offscreen
status=0

if [ "$mode" = asan ] || [ "$mode" = all ]; then
    build=${ASAN_BUILD:-build-asan}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=ON >/dev/null
    cmake --build "$build" --parallel 2
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
    export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    (cd "$build" && ctest --output-on-failure --timeout 1800 ${pattern:+-R "$pattern"}) || status=1
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi

if [ "$mode" = valgrind ] || [ "$mode" = all ]; then
    build=${MEMCHECK_BUILD:-build-memcheck}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=OFF >/dev/null
    cmake --build "$build" --parallel 2
    mkdir -p "$build/memcheck"
    # Qt compiles its wildcard patterns to machine code at run time; memcheck cannot follow what
    # that code reads and reports it as uninitialised. The interpreter matches the same.
    export QT_ENABLE_REGEXP_JIT=0
    failed=()
    while IFS= read -r program; do
        program=$(realpath "$program")  # each runs from its own folder
        name=$(basename "$program")
        filter=()
        [ -n "$pattern" ] && filter=("--gtest_filter=*${pattern}*")
        echo "== valgrind $name"
        if (cd "$(dirname "$program")" && valgrind --error-exitcode=1 --leak-check=full \
                --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
                --suppressions="$root/scripts/valgrind.supp" --gen-suppressions=all \
                --log-file="$root/$build/memcheck/$name.log" "$program" "${filter[@]}" >/dev/null 2>&1); then
            grep -E "ERROR SUMMARY" "$build/memcheck/$name.log" | tail -1
        else
            failed+=("$name")
            grep -E "ERROR SUMMARY|Invalid|uninitialised|definitely lost|FAILED" "$build/memcheck/$name.log" | head -8 || true
        fi
    done < <(find "$build/tests" -type f -executable \( -name 'test_*' -o -name '*_tests' \) | sort)
    if [ ${#failed[@]} -gt 0 ]; then
        echo "valgrind found faults in: ${failed[*]} (logs in $build/memcheck/)"
        status=1
    else
        echo "valgrind: no faults"
    fi
fi
exit $status
