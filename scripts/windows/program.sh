# The program built for Windows against the cache's libraries, and its zip. Sourced by
# scripts/windows.sh.

build=$repo/build-windows
shared=${ZELVO_SHARED_DIR:-$repo/../shared}
programs=(zelvo-converter SkinH_EL zelvo-bench-one)
test_programs=(test_testdata test_jpeg_png test_gif_tiff test_roundtrip test_sample_formats test_carried
               test_truncated test_skin_files test_skin_engine test_startup_skin test_image_codec
               test_start_command test_folder_batch test_windows_files test_windows_engine)

wine_environment() {
    export WINEPREFIX=$cache/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

build_program() {
    local started=$SECONDS targets=("${programs[@]}")
    [ "$mode" = test ] && targets+=("${test_programs[@]}")
    wine_environment
    # The build runs the skin packer it builds, under Wine. pkg-config is asked again at every
    # configure (-U): a library rebuilt in the cache may need others after it than before.
    cmake --preset windows-mingw -S "$repo" -B "$build" -U '__pkg_config_checked_*' \
        -DZELVO_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix/qt6;$prefix" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;wine" \
        -DZELVO_TESTDATA_DIR:STRING="Z:$(realpath -m "$shared/testdata")" \
        -DZELVO_BENCHDATA_DIR:STRING="Z:$(realpath -m "$shared/bench")" \
        ${ZELVO_WINDOWS_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$ZELVO_WINDOWS_LAUNCHER} \
        ${ZELVO_WINDOWS_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$ZELVO_WINDOWS_LAUNCHER} >/dev/null
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
    log "program built in $((SECONDS - started)) s"
}

package() {
    local stage=$build/zip zip=$repo/dist/zelvo-converter-windows-x64.zip
    rm -rf "$stage" && mkdir -p "$stage" "$repo/dist"
    cp "$build/bin/zelvo-converter.exe" "$build/bin/zelvo-bench-one.exe" "$stage/"
    cp "$repo/packaging/windows/README.txt" "$stage/README.txt"
    rm -f "$zip"
    (cd "$stage" && zip -q -9 -X "$zip" zelvo-converter.exe zelvo-bench-one.exe README.txt)
    log "packed $zip ($(stat -c %s "$zip") bytes)"
    unzip -l "$zip"
}
