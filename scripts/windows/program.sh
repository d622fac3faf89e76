# The program built for Windows against the cache's libraries, and its zip. Sourced by
# scripts/windows.sh.

build=$repo/build-windows
shared=${ZELVO_SHARED_DIR:-$repo/../shared}
programs=(zelvo-converter SkinH_EL zelvo-bench-one)
test_programs=(test_testdata test_heif test_webp_jxl test_jpeg test_png test_gif test_tiff
               test_bmp_layout test_roundtrip test_sample_formats test_carried test_truncated
               test_skin_files test_skin_engine test_startup_skin test_image_codec
               test_start_command test_folder_batch test_windows_files test_windows_engine)
# Linked for the tests only, so not in the zip nor among its licences.
not_shipped=(googletest)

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

# The Debian source packages whose code is in the zip's programs: those the recipes fetch.
shipped_sources() {
    local name
    for name in "${dependencies[@]}"; do
        [[ " ${not_shipped[*]} " == *" $name "* ]] && continue
        sed -n 's/.*\$(fetch \([^ ]*\) .*/\1/p' "$windows_dir/recipes/$name.sh"
    done | awk '!seen[$0]++'
}

# LICENSES/SOURCE/ for each library linked in: the licence files at the top of its source and
# Debian's copyright file, which names the licence of every part; and the MinGW-w64 runtime's
# and GCC's run-time libraries', which are linked in too.
gather_licences() {
    local folder=$1 source src file
    for source in $(shipped_sources); do
        src=$(find "$cache/src/$source" -mindepth 1 -maxdepth 1 -type d | head -n 1)
        mkdir -p "$folder/$source"
        cp "$src/debian/copyright" "$folder/$source/debian-copyright"
        find "$src" -maxdepth 1 -type f \( -iname 'COPYING*' -o -iname 'LICENSE*' -o -iname 'LICENCE*' \
            -o -iname 'COPYRIGHT*' -o -iname 'PATENTS*' \) -exec cp {} "$folder/$source/" \;
        if [ -d "$src/LICENSES" ]; then cp -r "$src/LICENSES/." "$folder/$source/"; fi
    done
    for file in mingw-w64-common gcc-mingw-w64-base; do
        mkdir -p "$folder/$file" && cp "/usr/share/doc/$file/copyright" "$folder/$file/debian-copyright"
    done
}

package() {
    local stage=$build/zip zip=$repo/dist/zelvo-converter-windows-x64.zip
    rm -rf "$stage" && mkdir -p "$stage" "$repo/dist"
    cp "$build/bin/zelvo-converter.exe" "$build/bin/zelvo-bench-one.exe" "$stage/"
    cp "$repo/packaging/windows/README.txt" "$stage/README.txt"
    gather_licences "$stage/LICENSES"
    rm -f "$zip"
    (cd "$stage" && zip -q -9 -X -r "$zip" zelvo-converter.exe zelvo-bench-one.exe README.txt LICENSES)
    log "packed $zip ($(stat -c %s "$zip") bytes)"
    unzip -l "$zip" | grep -v ' LICENSES/'
}
