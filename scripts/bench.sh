#!/usr/bin/env bash
# Times our converter against ImageMagick, GraphicsMagick, libvips and Pillow on the benchmark
# images, every source against each of the five targets:
#   scripts/bench.sh [image folder] [run.py options, e.g. --runs 5 --only fallenleaf,text]
# Installs the other tools (apt-get, only what is missing), builds Release in build/ (BENCH_BUILD
# overrides), and writes the Markdown table to stdout and to <build>/bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}

bash scripts/setup.sh graphicsmagick libvips-tools time

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 2 --target zelvo-bench-convert zelvo-bench-one zelvo-bench-floor \
    zelvo-bench-measure

images=../shared/bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  images=$1
  shift
fi
mkdir -p "$build/bench"
exec /usr/bin/python3 bench/run.py --bin "$build/bin" \
    --results "$build/bench/results.md" "$@" "$images"
