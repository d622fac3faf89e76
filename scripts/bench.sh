#!/usr/bin/env bash
# Times our converter against ImageMagick, GraphicsMagick, libvips and Pillow on the benchmark
# images, every source against each of the five targets, at one or more picture sizes:
#   scripts/bench.sh [image folder] [run.py options, e.g. --sizes 1,4,16,64 --runs 1
#                    --only hubble,skimagelogo --targets jpg,png --from jpg,png]
# Installs the other tools (apt-get, only what is missing), builds Release in build/ (BENCH_BUILD
# overrides), keeps the pictures scaled to other sizes in <build>/bench/scaled/<N>mp/, and writes
# the Markdown tables to stdout and to <build>/bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}

bash scripts/setup.sh graphicsmagick libvips-tools time

# stdout is the report alone; the build talks on stderr.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 2 --target zelvo-bench-convert zelvo-bench-one zelvo-bench-floor \
    zelvo-bench-measure >&2

# The pictures sit beside the main checkout, which a linked worktree is not.
images=../shared/bench
if [ ! -d "$images" ] && common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
  images=$(dirname "$common")/../shared/bench
fi
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  images=$1
  shift
fi
mkdir -p "$build/bench"
exec /usr/bin/python3 bench/run.py --bin "$build/bin" \
    --results "$build/bench/results.md" --scaled "$build/bench/scaled" "$@" "$images"
