#!/usr/bin/env bash
# Time and peak memory of every hostile file of tests/imaging/test_hostile.cpp, each converted to
# PNG in a process of its own by the imaging engine alone:
#   scripts/hostile_table.sh [build folder] [another engine's bin folder, for comparison]
# The files are made by the test program (ZELVO_KEEP_HOSTILE keeps them) in a temporary folder,
# which is removed afterwards. Prints a Markdown table: per engine, the outcome, the wall time of
# the conversion (ms), and the CPU time (ms) and peak resident memory (MiB) of the whole process.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
engines=("$build/bin")
[ $# -ge 2 ] && engines+=("$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/out"
ZELVO_KEEP_HOSTILE="$work/files" QT_QPA_PLATFORM=offscreen \
    "$build/tests/imaging/test_hostile" --gtest_brief=1 >/dev/null 2>&1

header="| file | bytes |"
rule="|---|---:|"
for engine in "${engines[@]}"; do
  header+=" $engine: outcome | wall ms | CPU ms | peak MiB |"
  rule+="---|---:|---:|---:|"
done
echo "$header"
echo "$rule"
for file in "$work"/files/*; do
  row="| $(basename "$file") | $(stat -c %s "$file") |"
  for engine in "${engines[@]}"; do
    rm -f "$work/out/out.png"
    out=$("$engine/zelvo-bench-measure" "$engine/zelvo-bench-one" "$file" 5 "$work/out/out.png" 2>&1 || true)
    read -r outcome wall < <(echo "$out" | awk -F'\t' 'NF >= 5 { print $2, $4 }')
    read -r cpu peak < <(echo "$out" | awk '/^zelvo-bench-measure:/ { print $2, $3 }')
    row+=" $outcome | $wall | $cpu | $(( peak / 1024 )) |"
  done
  echo "$row"
done
