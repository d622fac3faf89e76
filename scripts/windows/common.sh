# What every Windows recipe uses: the tools, Debian's sources, the cache's stamps, and the ways a
# library is built (CMake, meson, a handful of C files) and put into the prefix. Sourced by
# scripts/windows.sh, which sets repo, cache, prefix, jobs, triplet, toolchain, CC, AR and RANLIB.

windows_dir=$repo/scripts/windows

log() { printf '[windows.sh %(%H:%M:%S)T] %s\n' -1 "$*"; }

# --- tools -------------------------------------------------------------------------------------
install_tools() {
    bash scripts/setup.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        binutils-mingw-w64-x86-64 wine wine64 nasm meson dpkg-dev zip xdotool >/dev/null
}

# apt-get source needs a deb-src entry; Debian 12 keeps its sources in deb822 form.
ensure_deb_src() {
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx 'Sources'; then
        return
    fi
    local list=/etc/apt/sources.list.d/zelvo-deb-src.sources
    log "adding $list"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources \
            | sed 's/^Types:.*/Types: deb-src/' > "$list"
    else
        cp "$windows_dir/deb-src.sources" "$list"
    fi
    apt-get update -qq
}

# fetch SOURCE BINARY: unpacks Debian's source package SOURCE, at the version of the installed
# BINARY package where the mirror still has it (else the newest version it has), and prints the
# unpacked folder.
fetch() {
    local source=$1 binary=$2 installed dir version suite
    installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
    dir=$cache/src/$source
    if [ -f "$dir/.unpacked" ] && [ "$(head -n 1 "$dir/.unpacked")" = "${installed:-any}" ]; then
        find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
        return
    fi
    ensure_deb_src >&2
    rm -rf "$dir" && mkdir -p "$dir"
    for version in $installed $(apt-cache showsrc "$source" 2>/dev/null | sed -n 's/^Version: //p'); do
        if (cd "$dir" && apt-get source -qq "$source=$version") >&2 2>/dev/null; then
            printf '%s\n%s\n' "${installed:-any}" "$version" > "$dir/.unpacked"
            [ "$version" = "$installed" ] || log "$source: $installed is gone from the mirror, built $version" >&2
            find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
            return
        fi
        rm -rf "${dir:?}"/*
    done
    # The mirror may list a version whose files it no longer has, and apt-get may then take a
    # version for the one asked; the newest the mirror has of each suite comes last.
    local codename; codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for suite in "$codename-security" "$codename-updates" "$codename"; do
        if (cd "$dir" && apt-get source -qq "$source/$suite") >&2 2>/dev/null; then
            version=$(sed -n 's/^Version: //p' "$dir"/*.dsc | head -n 1)
            printf '%s\n%s\n' "${installed:-any}" "$version" > "$dir/.unpacked"
            log "$source: $installed is gone from the mirror, built $version" >&2
            find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
            return
        fi
        rm -rf "${dir:?}"/*
    done
    echo "cannot fetch the source of $source" >&2
    return 1
}

# --- the list of dependencies and the stamps -----------------------------------------------------
# scripts/windows/dependencies names every library in the order it is built, each with the ones
# its build reads.
declare -a dependencies=()
declare -A builds_on=()
read_dependencies() {
    local name rest
    while read -r name rest; do
        case "$name" in ''|'#'*) continue ;; esac
        dependencies+=("$name")
        builds_on[$name]=$rest
        [ -f "$windows_dir/recipes/$name.sh" ] || { echo "no recipe for $name" >&2; return 1; }
        source "$windows_dir/recipes/$name.sh"
    done < "$windows_dir/dependencies"
}

# What a step's stamp holds: a digest of its recipe (the function's text, and the patches and files
# of its folder recipes/NAME/) and of the stamps of the steps it builds on, so that a changed
# recipe, or a rebuilt library under it, builds it again and an unchanged one is skipped.
recipe_of() {
    local dependency file
    { declare -f "build_$1"
      if [ -d "$windows_dir/recipes/$1" ]; then
          while read -r file; do cat "$file"; done < <(find "$windows_dir/recipes/$1" -type f | LC_ALL=C sort)
      fi
      for dependency in ${builds_on[$1]:-}; do cat "$cache/stamps/$dependency" 2>/dev/null; done
    } | sha256sum | cut -c1-16
}

# step NAME: runs build_NAME once, as its stamp says. Two runs at once (another checkout's) take
# turns at each step.
step() {
    local name=$1 recipe stamp=$cache/stamps/$1 started lock
    mkdir -p "$cache/locks"
    exec {lock}> "$cache/locks/$name"
    flock "$lock"
    recipe=$(recipe_of "$name")
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
        exec {lock}>&-
        return
    fi
    started=$SECONDS
    log "building $name"
    rm -f "$cache/logs/$name.log"
    "build_$name"
    echo "$recipe" > "$stamp"
    built_something=1
    exec {lock}>&-
    log "built $name in $((SECONDS - started)) s"
}

built_something=0
build_dependencies() {
    local started=$SECONDS name
    for name in "${dependencies[@]}"; do
        step "$name"
    done
    [ $built_something = 0 ] || check_prefix_links
    log "dependencies ready in $((SECONDS - started)) s ($prefix)"
}

# A program that calls every decoder library through its pkg-config name, linked statically as
# the imaging layer links them (link_check/): it links, and imports no DLL but Windows' own.
check_prefix_links() {
    local obj=$cache/build/link_check dlls
    rm -rf "$obj"
    quiet link_check cmake -S "$windows_dir/link_check" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release
    quiet link_check cmake --build "$obj"
    dlls=$($triplet-objdump -p "$obj/link_check.exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | paste -sd' ')
    if [[ " $dlls " == *" lib"* ]]; then
        echo "link_check.exe imports a library's DLL: $dlls" >&2
        return 1
    fi
    log "the decoder libraries link statically through pkg-config; imports: $dlls"
}

# True when every dependency was built by the current recipe and the tools are installed.
dependencies_ready() {
    local name
    command -v $triplet-g++-posix >/dev/null && command -v wine >/dev/null || return 1
    for name in "${dependencies[@]}"; do
        [ "$(cat "$cache/stamps/$name" 2>/dev/null)" = "$(recipe_of "$name")" ] || return 1
    done
}

# --- building ------------------------------------------------------------------------------------
# quiet NAME command...: runs the command with its output in the step's log, shown on failure.
quiet() {
    local name=$1; shift
    if ! "$@" >> "$cache/logs/$name.log" 2>&1; then
        tail -n 40 "$cache/logs/$name.log" >&2
        echo "FAILED: $name (log: $cache/logs/$name.log)" >&2
        return 1
    fi
}

# apply_patches NAME SOURCE_DIR: applies recipes/NAME/*.patch to the source, each once: a patch
# already in place (a source patched by an earlier run) is left as it is.
apply_patches() {
    local name=$1 src=$2 patch
    for patch in "$windows_dir/recipes/$name"/*.patch; do
        [ -f "$patch" ] || continue
        if patch -d "$src" -p1 -R -s -f --dry-run < "$patch" >/dev/null 2>&1; then
            continue
        fi
        patch -d "$src" -p1 -s -f --no-backup-if-mismatch < "$patch" \
            || { echo "$name: $(basename "$patch") does not apply" >&2; return 1; }
    done
}

# copy_source NAME SOURCE_DIR: a fresh copy of the source in the build folder, with the recipe's
# patches applied, for builds that write into their source folder; prints its path.
copy_source() {
    local obj=$cache/build/$1
    rm -rf "$obj" && cp -r "$2" "$obj"
    apply_patches "$1" "$obj" >&2
    echo "$obj"
}

# Other checkouts may build the program from the cache while a library is rebuilt, so a library
# is installed into a folder of its own first, and each of its files then takes its place in the
# prefix in one rename: a build never reads half a file.
install_into_prefix() { # install_into_prefix NAME BUILD_DIR
    local stage=$cache/stage/$1 file
    rm -rf "$stage"
    DESTDIR=$stage quiet "$1" cmake --install "$2"
    move_stage_into_prefix "$stage"
}

move_stage_into_prefix() { # move_stage_into_prefix STAGE: files under STAGE$prefix into the prefix
    local stage=$1 file
    (cd "$stage$prefix" && find . ! -type d) | while read -r file; do
        mkdir -p "$(dirname "$prefix/$file")"
        mv -f "$stage$prefix/$file" "$prefix/$file"
    done
    rm -rf "$stage"
}

cmake_dep() { # cmake_dep NAME SOURCE_DIR [cmake options...]
    local name=$1 src=$2; shift 2
    [ -d "$src" ] || { echo "no source for $name" >&2; return 1; }
    rm -rf "$cache/build/$name"
    quiet "$name" cmake -S "$src" -B "$cache/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
    quiet "$name" cmake --build "$cache/build/$name" -j "$jobs"
    install_into_prefix "$name" "$cache/build/$name"
}

# meson_dep NAME SOURCE_DIR [meson options...]: a static library with meson, through the cross
# file meson-cross.ini (MinGW-w64's posix compilers, pkg-config answering from the prefix).
meson_dep() {
    local name=$1 src=$2 obj=$cache/build/$1 stage=$cache/stage/$1; shift 2
    [ -d "$src" ] || { echo "no source for $name" >&2; return 1; }
    rm -rf "$obj" "$stage"
    quiet "$name" env PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
        meson setup "$obj" "$src" --cross-file "$windows_dir/meson-cross.ini" \
        --prefix="$prefix" --libdir=lib --buildtype=release --default-library=static "$@"
    quiet "$name" meson compile -C "$obj" -j "$jobs"
    DESTDIR=$stage quiet "$name" meson install -C "$obj" --no-rebuild
    move_stage_into_prefix "$stage"
}

# c_library NAME ARCHIVE SOURCE_FILES... [-- compiler options...]: the C files compiled into
# lib/ARCHIVE.a, for libraries whose own build does not cross-compile.
c_library() {
    local name=$1 archive=$2 obj=$cache/build/$1 file options=() files=(); shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
    [ $# -gt 0 ] && shift && options=("$@")
    rm -rf "$obj" && mkdir -p "$obj"
    for file in "${files[@]}"; do
        quiet "$name" "$CC" -O2 -Wall "${options[@]}" -c "$file" \
            -o "$obj/$(basename "$(dirname "$file")")_$(basename "$file" .c).o"
    done
    rm -f "$prefix/lib/$archive.a"
    quiet "$name" "$AR" rcs "$prefix/lib/$archive.a" "$obj"/*.o
}

# install_pc NAME VERSION: recipes/NAME/*.pc.in into the prefix's pkgconfig folder, with @prefix@
# and @version@ filled in.
install_pc() {
    local template
    for template in "$windows_dir/recipes/$1"/*.pc.in; do
        sed "s|@prefix@|$prefix|g; s|@version@|$2|g" "$template" \
            > "$prefix/lib/pkgconfig/$(basename "$template" .in)"
    done
}

# check_static_link NAME PACKAGE LIBRARY...: fails unless a static link of PACKAGE, as pkg-config
# gives it to the program's CMake (pkg_check_modules' _STATIC_LIBRARIES), names every LIBRARY.
check_static_link() {
    local name=$1 package=$2 libraries library; shift 2
    libraries=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --static --libs "$package") \
        || { echo "$name: no pkg-config file $package" >&2; return 1; }
    for library in "$@"; do
        [[ " $libraries " == *" -l$library "* ]] \
            || { echo "$name: a static link of $package misses -l$library: $libraries" >&2; return 1; }
    done
}

# exchange A B: A and B change places in one step (renameat2 with RENAME_EXCHANGE), so that B's
# path never names a missing or half-filled folder.
exchange() {
    python3 "$windows_dir/exchange.py" "$1" "$2"
}
