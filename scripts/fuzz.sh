#!/usr/bin/env bash
# Fuzzes every decoder: scripts/fuzz.sh [seconds per target] [target ...]
#
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ (FUZZ_BUILD overrides), seeds each target's working corpus from the public test
# suites (../shared/testdata/<format>, copied, never touched) and from our regression corpus
# (fuzz/corpus/<format>/), runs each target for the given time (default 60 s), FUZZ_PARALLEL
# targets at a time (default 1), and copies every crash, timeout, leak or out-of-memory input into
# fuzz/findings/ (git-ignored), printing each with the top of its stack.
#
# The working corpora in build-fuzz/fuzz-work/ are kept, so a later run starts where this one
# stopped. After a codec fix, minimise the finding and add it to the regression corpus:
#   build-fuzz/fuzz/fuzz_decode_gif -minimize_crash=1 -runs=20000 -exact_artifact_path=fuzz/corpus/gif/crash-name fuzz/findings/...
# (for a non-crashing input, after the fix: cp it into fuzz/corpus/<format>/ if it is small).
# Findings of earlier runs stay in fuzz/findings/ until removed; the summary replays them all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
testdata=${ZELVO_TESTDATA_DIR:-$root/../shared/testdata}
all_targets=(fuzz_decode_bmp fuzz_decode_ico fuzz_decode_jpeg fuzz_decode_gif fuzz_decode_tiff
             fuzz_decode_png fuzz_decode_webp fuzz_decode_jxl fuzz_decode_heif fuzz_decode_any)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVO_BUILD_FUZZERS=ON -DZELVO_SANITIZE=ON -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option >/dev/null
cmake --build "$build" --parallel 2 --target "${targets[@]}"

# The GIF encoder's quantizer runs OpenMP workers; their spin-waiting cost more than the decoding
# itself on a loaded machine. One thread keeps each run short and the findings deterministic.
export OMP_NUM_THREADS=1 OMP_WAIT_POLICY=passive

findings=$root/fuzz/findings
mkdir -p "$findings" "$build/fuzz-logs"

# Seeds above this size slow every mutation down; the small files cover the same headers.
max_seed_bytes=200000

seed() {  # seed <work folder> <format folder>...
    local work=$1; shift
    mkdir -p "$work"
    local format
    for format in "$@"; do
        if [ -f "$testdata/$format/manifest.tsv" ]; then
            tail -n +2 "$testdata/$format/manifest.tsv" | cut -f1 | while IFS= read -r file; do
                local source=$testdata/$format/$file
                [ -f "$source" ] && [ "$(stat -c %s "$source")" -le $max_seed_bytes ] || continue
                # Named by content, so seeding again adds nothing twice.
                cp "$source" "$work/$(sha1sum "$source" | cut -c1-40)"
            done
        fi
        if [ -d "$root/fuzz/corpus/$format" ]; then
            cp "$root/fuzz/corpus/$format"/* "$work/" 2>/dev/null || true
        fi
    done
    chmod -R u+w "$work"
}

run_target() {
    local target=$1
    local format=${target#fuzz_decode_}
    local work=$build/fuzz-work/$format
    if [ "$format" = any ]; then
        seed "$work" bmp ico jpeg gif tiff png webp jxl heif avif
    elif [ "$format" = heif ]; then
        seed "$work" heif avif
    else
        seed "$work" "$format"
    fi
    echo "== $target: $(ls "$work" | wc -l) inputs, $seconds s"
    # Fork mode with the ignore flags keeps going after a finding, so one run reports them all.
    UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=100000 \
        -artifact_prefix="$findings/$target-" -print_final_stats=1 "$work" \
        >"$build/fuzz-logs/$target.log" 2>&1 || true
    grep -E "^#[0-9]+.*(DONE|INITED)|cov:|stat::number_of_executed_units" "$build/fuzz-logs/$target.log" | tail -2
}

running=0
for target in "${targets[@]}"; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

shopt -s nullglob
found=("$findings"/*)
if [ ${#found[@]} -eq 0 ]; then
    echo "No findings."
    exit 0
fi
echo "Findings in fuzz/findings/:"
/usr/bin/python3 fuzz/summarize_findings.py "$findings" "$build/fuzz" "$root"
exit 1
