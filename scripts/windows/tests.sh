# The Windows build's tests under Wine, on a virtual display of their own. Sourced by
# scripts/windows.sh.

# What the tests start, kept here at the top level so that the exit trap still sees it when the
# function that started it has returned; the trap stops these and nothing else.
started_xvfb=
started_wineserver=
unc_share=

stop_started() {
    if [ -n "$unc_share" ]; then
        rm -rf "$unc_share" "$WINEPREFIX/dosdevices/unc/localhost/zelvo"
        unc_share=
    fi
    if [ -n "$started_wineserver" ]; then
        # Ends the Wine programs of this prefix still running, then the server itself.
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        started_wineserver=
    fi
    if [ -n "$started_xvfb" ]; then
        kill "$started_xvfb" 2>/dev/null || true
        wait "$started_xvfb" 2>/dev/null || true
        started_xvfb=
    fi
}

# The wineserver of this Wine prefix, if one runs: the one whose working folder is the prefix's
# server folder (server-DEVICE-INODE, in a folder of Wine's under /tmp).
prefix_wineserver() {
    local folder pid
    folder=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX" 2>/dev/null || echo 0)" \
             "$(stat -c %i "$WINEPREFIX" 2>/dev/null || echo 0)")
    for pid in $(pgrep -x 'wineserver(64)?' || true); do
        [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$folder" ] && { echo "$pid"; return; }
    done
    return 0
}

# A virtual display on a number that is free (Xvfb picks it and says which), and one wineserver
# for every program run below instead of one per program, unless another run already keeps one
# for this prefix: that one is used and left running.
start_display_and_wine() {
    local number_file
    number_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
    started_xvfb=$!
    local waited=0
    while [ ! -s "$number_file" ] && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
    [ -s "$number_file" ] || { rm -f "$number_file"; echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=:$(tr -d '\n' < "$number_file")
    rm -f "$number_file"
    log "Xvfb on $DISPLAY (process $started_xvfb)"
    if [ ! -d "$WINEPREFIX" ]; then
        wineboot --init >/dev/null 2>&1 || true
        wineserver -w
    fi
    # A server that a build step's Wine left goes 3 s after its last program; one still there
    # after that is another run's.
    local seconds=0
    while [ -n "$(prefix_wineserver)" ] && [ $seconds -lt 6 ]; do sleep 1; seconds=$((seconds + 1)); done
    if [ -z "$(prefix_wineserver)" ]; then
        wineserver -p
        local tries=0
        while [ -z "$started_wineserver" ] && [ $tries -lt 50 ]; do
            sleep 0.1; tries=$((tries + 1)); started_wineserver=$(prefix_wineserver)
        done
        log "wineserver of $WINEPREFIX (process $started_wineserver)"
    else
        log "wineserver of $WINEPREFIX: another run's, left to it"
    fi
}

run_tests() {
    wine_environment
    local results=$build/test-results failed=0 t exe summary
    local selected=("${only_tests[@]}")
    [ ${#selected[@]} -gt 0 ] || selected=("${test_programs[@]}")
    rm -rf "$results" && mkdir -p "$results"
    trap stop_started EXIT
    start_display_and_wine
    # A share for the tests of paths of the form \\server\share: Wine serves \\localhost\zelvo
    # from a folder of ours through its dosdevices/unc links.
    unc_share=$(mktemp -d)
    mkdir -p "$WINEPREFIX/dosdevices/unc/localhost"
    ln -sfn "$unc_share" "$WINEPREFIX/dosdevices/unc/localhost/zelvo"
    export ZELVO_UNC_SHARE='\\localhost\zelvo'

    log "imported DLLs"
    for exe in "$build/bin/zelvo-converter.exe" "$build/platform/skinengine/SkinH_EL.dll"; do
        echo "$(basename "$exe"): $($triplet-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | paste -sd' ')"
    done | tee "$results/imports.txt"

    log "test programs under Wine"
    for t in "${selected[@]}"; do
        exe=$(find "$build/tests" -name "$t.exe" | head -n 1)
        if [ -n "$exe" ] && (cd "$(dirname "$exe")" && wine "$exe" --gtest_brief=1 > "$results/$t.log" 2>&1); then
            summary="passed"
        else
            summary="FAILED"
        fi
        printf '  %-20s %s (%s)\n' "$t" "$summary" \
            "$(grep -aE '^\[  (PASSED|FAILED|SKIPPED) ' "$results/$t.log" 2>/dev/null | tr -d '\r' | paste -sd' ')"
    done | tee "$results/tests.txt"
    grep -q FAILED "$results/tests.txt" && failed=1

    if [ ${#only_tests[@]} -eq 0 ]; then
        log "every test picture to every format, Linux build against Windows build"
        cmake --preset release -S "$repo" >/dev/null
        cmake --build "$repo/build" -j "$jobs" --target zelvo-bench-one >/dev/null
        python3 scripts/windows_compare.py "$repo/build/bin/zelvo-bench-one" \
            "$build/bin/zelvo-bench-one.exe" "$build/compare" "$shared/testdata" "$shared/bench" \
            "$repo/tests/windows/tiff_codecs" \
            | tee "$results/compare.txt" || failed=1

        log "the window"
        local shot=$results/windows.png
        python3 scripts/windows_window.py "$build/bin/zelvo-converter.exe" \
            "$build/platform/skinengine/SkinH_EL.dll" "$build/window" "$shot" \
            | tee "$results/window.txt" || failed=1
        if grep -q '^FAILED' "$results/window.txt"; then
            failed=1
        elif [ "$update_screenshot" = 1 ]; then
            cp "$shot" "$repo/docs/windows.png"
            log "docs/windows.png updated"
        fi
    fi

    stop_started
    [ $failed -eq 0 ] && log "all Windows tests passed" || log "SOME WINDOWS TESTS FAILED (logs: $results)"
    return $failed
}
