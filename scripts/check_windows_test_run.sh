#!/usr/bin/env bash
# Checks how `scripts/windows.sh --test` ends: with status 0 when its tests pass, with no Xvfb or
# wineserver of its own left running, and with the checkout as it was (git status unchanged).
#   scripts/check_windows_test_run.sh [TEST_PROGRAM...]
# Runs the named test programs (by default one short one) through windows.sh --test; with no
# names given as "all", the whole --test. Needs the Windows dependencies in the cache (as
# windows.sh --program does); without them it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(test_image_codec)
[ "${tests[*]}" != all ] || tests=()

if ! bash -c 'source scripts/windows.sh --deps && dependencies_ready'; then
    echo "no complete Windows dependencies in the cache: check skipped"
    exit 0
fi

before=$(git status --porcelain)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
bash scripts/windows.sh --test "${tests[@]}" > "$log" 2>&1 || status=$?
tail -n 30 "$log"

failed=0
fail() { echo "FAILED: $*"; failed=1; }
[ $status -eq 0 ] || fail "windows.sh --test exited with $status"
grep -q 'unbound variable' "$log" && fail "windows.sh --test read a variable that was gone"
# The processes it started, as it logged them; each must be gone.
for pid in $(sed -n 's/.*(process \([0-9]*\))$/\1/p' "$log"); do
    if kill -0 "$pid" 2>/dev/null; then
        fail "process $pid ($(ps -o comm= -p "$pid")) still running"
    fi
done
grep -q '(process [0-9]*)$' "$log" || fail "windows.sh --test logged no process it started"
[ "$(git status --porcelain)" = "$before" ] || fail "the checkout changed: $(git status --porcelain)"
[ $failed -eq 0 ] && echo "windows.sh --test: exit status 0, nothing of its own left running, checkout unchanged"
exit $failed
