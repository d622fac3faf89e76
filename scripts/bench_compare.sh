#!/usr/bin/env bash
# Times this build's converter against another build of it in one run (bench/compare.py): CPU
# time, output size and sameness, peak memory, the two builds taking turns run by run.
#   scripts/bench_compare.sh OTHER_BUILD/bin [image folder] [compare.py options, e.g. --runs 3]
# Builds the benchmark tools in build/ (BENCH_BUILD overrides) and writes the Markdown table to
# stdout and to <build>/bench/compare.md. The other build needs zelvo-bench-one and
# zelvo-bench-convert, e.g. a checkout of an earlier commit built with
#   cmake --build <its build> --target zelvo-bench-one zelvo-bench-convert
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
[ $# -ge 1 ] || { echo "usage: $0 OTHER_BUILD/bin [image folder] [options]" >&2; exit 2; }
other=$1
shift

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 2 --target zelvo-bench-convert zelvo-bench-one zelvo-bench-measure

images=../shared/bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  images=$1
  shift
fi
mkdir -p "$build/bench"
exec /usr/bin/python3 bench/compare.py --bin "$build/bin" --other "$other" \
    --results "$build/bench/compare.md" "$@" "$images"
