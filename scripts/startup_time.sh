#!/usr/bin/env bash
# Start-up time of the converter's window: from process start until the window is shown with its
# skin applied, warm cache (one run first that is not counted). Prints every run and the median.
#
#   scripts/startup_time.sh [build folder, default build] [runs, default 10]
#
# Needs the zelvo-startup-time tool of that build:
#   cmake --build <build folder> --target zelvo-startup-time
# Runs on the offscreen platform; with ZELVO_STARTUP_X11=1 on a virtual X server (xvfb-run), which
# adds the X round trips a desktop has.
set -euo pipefail

build=${1:-build}
runs=${2:-10}
tool=$build/bin/zelvo-startup-time
if [ ! -x "$tool" ]; then
    echo "no $tool; build it with: cmake --build $build --target zelvo-startup-time" >&2
    exit 2
fi

measure() {
    "$tool" 2>/dev/null > /dev/null  # warm the cache and deploy the skin engine
    for _ in $(seq "$runs"); do
        "$tool" 2>/dev/null
    done
}

if [ "${ZELVO_STARTUP_X11:-0}" = 1 ] && [ "${ZELVO_STARTUP_INSIDE_X:-0}" != 1 ]; then
    # Every run inside one X server, started once.
    exec xvfb-run -a env ZELVO_STARTUP_INSIDE_X=1 "$0" "$build" "$runs"
fi
if [ "${ZELVO_STARTUP_INSIDE_X:-0}" = 1 ]; then
    export QT_QPA_PLATFORM=xcb
else
    export QT_QPA_PLATFORM=offscreen
fi
platform=$QT_QPA_PLATFORM
results=$(measure)

echo "run  since-process-start-ms  since-main-ms   ($platform)"
echo "$results" | awk '{ printf "%3d  %22s  %13s\n", NR, $1, $2 }'
echo "$results" | sort -n -k1,1 | awk -v n="$runs" '
    { v[NR] = $1 }
    END {
        if (NR != n) { print "only " NR " of " n " runs reported" > "/dev/stderr"; exit 1 }
        m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        printf "median since process start: %.1f ms over %d runs\n", m, n
    }'
