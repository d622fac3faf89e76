#!/usr/bin/env bash
# A fingerprint of every output of the benchmark pictures: each picture converted to all five
# formats by the imaging engine alone (zelvo-bench-one), one line per output with its source,
# target and SHA-256, then a summary. Two builds whose listings match write the same bytes, which
# is what a change that must not alter any output has to show.
#
#   scripts/bench_crc.sh [--build DIR] [--pictures DIR] [--compare LISTING]
#
# --build      the build folder (default build); its zelvo-bench-one is built when missing
# --pictures   the pictures (default ../shared/bench beside the checkout)
# --compare    compare with a listing saved from an earlier run: prints the outputs that differ
#              or are missing, and exits 1 if there are any
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
pictures=../shared/bench
compare=
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --pictures) pictures=$2; shift 2 ;;
        --compare) compare=$2; shift 2 ;;
        *) echo "usage: $0 [--build DIR] [--pictures DIR] [--compare LISTING]" >&2; exit 2 ;;
    esac
done

tool=$build/bin/zelvo-bench-one
[ -x "$tool" ] || cmake --build "$build" -j2 --target zelvo-bench-one >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=(bmp jpg gif tiff png)
: >"$work/list"
for source in "$pictures"/*.{bmp,gif,jpg,png,tif}; do
    [ -f "$source" ] || continue
    for i in "${!targets[@]}"; do
        printf '%s\t%d\t%s\n' "$source" $((i + 1)) \
            "$work/$(basename "$source").${targets[$i]}" >>"$work/list"
    done
done
# A failed conversion shows as "failed" in the listing, so the run goes on past it.
"$tool" --batch "$work/list" >"$work/results" || true

listing=$work/listing
while IFS=$'\t' read -r source target destination; do
    name=$(basename "$source")
    if [ -f "$destination" ]; then
        sum=$(sha256sum "$destination" | cut -d' ' -f1)
    else
        sum=failed
    fi
    printf '%s\t%s\t%s\n' "$name" "${targets[$((target - 1))]}" "$sum"
done <"$work/list" | sort >"$listing"
cat "$listing"
total=$(wc -l <"$listing")
combined=$(cut -f3 "$listing" | sha256sum | cut -c1-16)
echo "outputs $total, failed $(grep -c $'\tfailed$' "$listing" || true), listing $combined"

if [ -n "$compare" ]; then
    # Only the output lines take part: the summary line of the saved listing is left out.
    differences=$(diff <(grep -v '^outputs ' "$compare" | sort) "$listing" || true)
    if [ -n "$differences" ]; then
        echo "differs from $compare (< saved, > this build):"
        echo "$differences"
        exit 1
    fi
    echo "identical to $compare"
fi
