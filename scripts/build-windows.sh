#!/usr/bin/env bash
# Cross-builds Quillmark for 64-bit Windows on Debian: installs the toolchain, Wine and NSIS,
# builds the Windows libraries from Debian's own source packages into a cache keyed by their
# versions (a second run reuses them), then builds the tree into build-windows/ with its zip and
# its installer.
#   bash scripts/build-windows.sh          dependencies (cached), build, packages
#   bash scripts/build-windows.sh --test   the same, then the Windows build's tests under Wine
#   bash scripts/build-windows.sh --deps   the dependencies only
# QUILL_WINDEPS: cache folder (default ~/.cache/quillmark-windeps); QUILL_JOBS: parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
mode=build
case "${1:-}" in
    --test) mode=test ;;
    --deps) mode=deps ;;
    "") ;;
    *) echo "usage: $0 [--test|--deps]" >&2; exit 2 ;;
esac
jobs=${QUILL_JOBS:-$(nproc)}
cache=${QUILL_WINDEPS:-$HOME/.cache/quillmark-windeps}
triple=x86_64-w64-mingw32

say() { printf '== %s\n' "$*"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }

# --- packages -------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
          binutils-mingw-w64-x86-64 wine wine64 nsis tcl dpkg-dev cmake ninja-build make perl
          pkg-config xz-utils zip unzip googletest nlohmann-json3-dev libtomlplusplus-dev qt6-base-dev qt6-base-dev-tools
          xvfb xauth openbox postgresql openssl)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    say "installing ${missing[*]}"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- source packages through a private apt configuration ------------------------------------
# The machine's own sources, as deb-src: no host is named here.
aptdir=$cache/apt
mkdir -p "$aptdir/sources" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
rm -f "$aptdir"/sources/*.sources
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources/$(basename "$f")"
done
shopt -u nullglob
if ! ls "$aptdir"/sources/*.sources >/dev/null 2>&1; then
    echo "no apt sources in /etc/apt/sources.list.d/*.sources to take deb-src entries from" >&2
    exit 1
fi
apt_src() {
    apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptdir/sources" \
        -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache" \
        -o APT::Sandbox::User=root "$@"
}
# Fresh lists when the network answers; the last ones otherwise.
if ! apt_src update >"$aptdir/update.log" 2>&1; then
    if ! ls "$aptdir"/lists/*Sources* >/dev/null 2>&1; then
        cat "$aptdir/update.log" >&2
        echo "cannot read the source package lists" >&2
        exit 1
    fi
    say "source lists not refreshed (offline?): using the last ones"
fi
# The version apt would fetch for a source package, from its .dsc name.
src_version() {
    apt_src source --print-uris "$1" 2>/dev/null |
        sed -nE "s/^'[^']*' $1_([^ ]*)\.dsc .*/\1/p" | head -n1
}
declare -A version
for p in sqlite3 openssl postgresql-15 qt6-base; do
    version[$p]=$(src_version "$p")
    [ -n "${version[$p]}" ] || { echo "no source package $p in the apt sources" >&2; exit 1; }
done
version[googletest]=$(dpkg-query -W -f='${Version}' googletest)
version[mingw]=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
download() { # NAME: Debian's source package into $work/dl (apt skips what it has already)
    mkdir -p "$work/dl"
    (cd "$work/dl" && apt_src source --download-only "$1=${version[$1]}" >/dev/null)
}

fetch() { # NAME: unpacks Debian's source (with its patches) into $work/NAME, prints the folder
    local dir=$work/$1
    rm -rf "$dir"
    dpkg-source --no-check -x "$work/dl/$1_${version[$1]#*:}.dsc" "$dir" >/dev/null
    echo "$dir"
}

# Each dependency: built once per key, timed, its build folder removed after.
dep() { # NAME FUNCTION
    local stamp=$prefix/stamps/$1
    [ -e "$stamp" ] && return 0
    say "building $1 for Windows (log: $work/$1.log)"
    local start
    start=$(now)
    mkdir -p "$work"
    # A subshell of its own: the recipe changes folder, and set -e holds inside it.
    local rc=0
    set +e
    (
        set -e
        "$2"
    ) >"$work/$1.log" 2>&1
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
        tail -n 40 "$work/$1.log" >&2
        echo "building $1 failed: see $work/$1.log" >&2
        exit 1
    fi
    local wall
    wall=$(elapsed "$start")
    echo "$1 ${wall}s wall at -j$jobs" >>"$times"
    say "$1 built in ${wall} s"
    touch "$stamp"
}

build_sqlite() {
    local src
    src=$(fetch sqlite3)
    cd "$src"
    # The amalgamation is generated with the machine's own tools (tclsh), then cross-compiled.
    ./configure >/dev/null
    make sqlite3.c
    mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"
    $triple-gcc-posix -O2 -shared -o "$prefix/bin/sqlite3.dll" sqlite3.c \
        -DSQLITE_API='__declspec(dllexport)' -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 \
        -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_DQS=0 \
        -Wl,--out-implib,"$prefix/lib/libsqlite3.dll.a"
    cp sqlite3.h sqlite3ext.h "$prefix/include/"
    local v=${version[sqlite3]%%-*}
    cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: $v
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
    rm -rf "$src"
}

build_openssl() {
    local src
    src=$(fetch openssl)
    cd "$src"
    # The shared libraries only: libpq's TLS to the line's server needs nothing else. Its own
    # targets build every object twice (for the static libraries too) and the engines, the
    # legacy provider and the programs besides; these two build each object once.
    ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib \
        no-tests shared
    make build_generated
    make -j"$jobs" libcrypto-3-x64.dll libssl-3-x64.dll
    mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include/openssl"
    cp libcrypto-3-x64.dll libssl-3-x64.dll "$prefix/bin/"
    cp libcrypto.dll.a libssl.dll.a "$prefix/lib/"
    cp include/openssl/*.h "$prefix/include/openssl/"
    # libpq's .pc requires these two (its own make targets would build the static libraries).
    local v=${version[openssl]%%-*}
    mkdir -p "$prefix/lib/pkgconfig"
    for lib in crypto ssl; do
        cat >"$prefix/lib/pkgconfig/lib$lib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: OpenSSL-lib$lib
Description: OpenSSL lib$lib
Version: $v
Libs: -L\${libdir} -l$lib
Libs.private: -lws2_32 -lgdi32 -lcrypt32
Cflags: -I\${includedir}
EOF
    done
    rm -rf "$src"
}

build_libpq() {
    local src
    src=$(fetch postgresql-15)
    cd "$src"
    # Its own Windows headers: Debian's Linux pg_config_ext.h has a 64-bit type that is 32 bits
    # on Windows.
    ./configure --host=$triple --prefix="$prefix" --without-readline --without-icu \
        --without-zlib --with-ssl=openssl --without-gssapi --without-ldap \
        CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
        CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib
    make -j"$jobs" -C src/interfaces/libpq
    make -C src/interfaces/libpq install
    make -C src/include install-strip 2>/dev/null || make -C src/include install
    make -C src/port install
    make -C src/common install
    rm -rf "$src"
}

build_gtest() {
    rm -rf "$work/gtest"
    cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" -DQUILL_WINDEPS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_force_shared_crt=ON
    cmake --build "$work/gtest" -j"$jobs"
    cmake --install "$work/gtest"
    rm -rf "$work/gtest"
}

build_qt() {
    local src
    src=$(fetch qt6-base)
    # Debian's own Qt of the same version builds the tools (moc, rcc, uic) that run here. Only
    # what the windows and their tests use: Core, Gui, Widgets and Test, the Windows platform
    # plugin and the native style, no example, test or tool. Precompiled headers (each module's
    # headers parsed once) and a release build without debug information: the cold build is
    # the longest part of a first CI run.
    # - Its +dfsg source lacks wintab: no tablet events.
    # - OpenGL and Direct2D stay on: the Windows platform plugin of 6.4.2 breaks without either
    #   (Gui builds the DirectWrite font database only with Direct2D); Direct2D 1.1 would only add
    #   a platform plugin of its own.
    # - The native style includes QInputDialog and casts to QTableView: both stay.
    # - HarfBuzz stays: without it Qt draws other scripts' letters unshaped (a firmware path or
    #   an operator's name). FreeType goes: on Windows Qt draws with DirectWrite and GDI.
    local off=(sql network dbus printsupport xml concurrent testlib_selfcover itemmodeltester
        tabletevent vulkan direct2d1_1 jpeg gif ico freetype icu glib
        androiddeployqt windeployqt macdeployqt qmake
        textodfwriter textmarkdownreader textmarkdownwriter pdf picture movie
        imageformat_ppm imageformat_xbm systemtrayicon undocommand undostack undogroup
        sessionmanager jalalicalendar islamiccivilcalendar sharedmemory systemsemaphore
        transposeproxymodel concatenatetablesproxymodel
        style_stylesheet graphicsview graphicseffect mdiarea dockwidget calendarwidget
        datetimeedit textbrowser splashscreen lcdnumber dial fontcombobox colordialog fontdialog
        wizard errormessage columnview undoview keysequenceedit datawidgetmapper toolbox
        syntaxhighlighter tablewidget treewidget scroller commandlinkbutton
        system_zlib system_pcre2 system_harfbuzz system_freetype system_png system_jpeg
        system_doubleconversion system_textmarkdownreader)
    local features=()
    for f in "${off[@]}"; do features+=("-DFEATURE_$f=OFF"); done
    cmake -S "$src" -B "$work/qt-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" -DQUILL_WINDEPS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF -DBUILD_WITH_PCH=ON \
        "${features[@]}"
    cmake --build "$work/qt-build" -j"$jobs"
    cmake --install "$work/qt-build"
    rm -rf "$work/qt-build" "$src"
}

# nlohmann-json is headers only: Debian's own, copied so that the cross build never adds the
# machine's /usr/include (glibc's headers) to its search path.
build_json() {
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# toml++ too: the Windows build takes it as headers alone (TOML_HEADER_ONLY).
build_toml() {
    mkdir -p "$prefix/include"
    rm -rf "$prefix/include/toml++"
    cp -r /usr/include/toml++ "$prefix/include/"
}

# The key: the sources' versions, the compiler's, and the recipes themselves with the toolchain
# file, so that a changed configure flag builds afresh and never reuses an older build.
keytext=$(for p in sqlite3 openssl postgresql-15 qt6-base googletest mingw; do
    echo "$p ${version[$p]}"; done
    echo "recipes $( (declare -f fetch build_sqlite build_openssl build_libpq build_gtest \
        build_qt build_json build_toml; cat "$tree/cmake/mingw-w64.cmake") | sha256sum | cut -c1-16)")
key=$(printf '%s\n' "$keytext" | sha256sum | cut -c1-16)
prefix=$cache/$key
mkdir -p "$prefix/stamps"
printf '%s\n' "$keytext" >"$prefix/KEY"
work=$cache/work
times=$prefix/times.txt

deps_start=$(now)
dep "nlohmann-json-$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)" build_json
dep "tomlplusplus-$(dpkg-query -W -f='${Version}' libtomlplusplus-dev)" build_toml
# The sources one after another (one apt at a time), then the builds side by side: while one
# runs a configure script on one core, the others keep the rest busy.
declare -A built_as=([sqlite3]=sqlite [openssl]=openssl [postgresql-15]=libpq [qt6-base]=qt)
for p in "${!built_as[@]}"; do
    [ -e "$prefix/stamps/${built_as[$p]}" ] || download "$p"
done
builders=()
dep qt build_qt &
builders+=($!)
(dep openssl build_openssl && dep libpq build_libpq) &
builders+=($!)
(dep sqlite build_sqlite && dep googletest build_gtest) &
builders+=($!)
failed=0
for pid in "${builders[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || { echo "the Windows dependencies did not build" >&2; exit 1; }
say "Windows dependencies in $prefix ($(elapsed "$deps_start") s this run)"
[ "$mode" = deps ] && exit 0

# --- the tree -------------------------------------------------------------------------------
build=$tree/build-windows
build_start=$(now)
# Optimised as the Linux build (-O2), without debug information: Wine reads a program's whole
# image at every start, and with it the CLI is 71 MB and its start twice the CPU of a flash.
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" \
    -DQUILL_WINDEPS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUILL_WERROR=ON -DQUILL_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"
# The library's export table holds exactly the 15 functions, by name.
bash "$tree/scripts/check-exports.sh" "$build/bin/Orvel_Core.dll"
cmake --build "$build" --target windows_packages
say "Windows build in $(elapsed "$build_start") s: $build"
[ "$mode" = test ] || exit 0

# --- the tests under Wine -------------------------------------------------------------------
# A Wine prefix of the build's own, made once; one wineserver for the whole run.
export WINEPREFIX=${QUILL_WINEPREFIX:-$build/wine}
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko prompt: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The window tests under Xvfb with a window manager (offscreen hangs two of them under Wine).
# The display comes first: the prefix's desktop process, started with the services, keeps it.
display=""
for n in $(seq 90 140); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=$n; break; }
done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
wm_pid=""
cleanup() {
    [ -z "$wm_pid" ] || kill "$wm_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=:$display
for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X$display ] && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
wm_pid=$!
# The server and the prefix's own services start here, away from CTest's pipes: a service started
# by a test's first program would hold its output open after it ended.
# (-p fails when one runs already: it is used as it is.)
wineserver -p </dev/null >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "making the Wine prefix $WINEPREFIX"
    wineboot --init </dev/null >/dev/null 2>&1
fi
wine cmd /c exit </dev/null >/dev/null 2>&1
# The stand-in driver where FTDI's installer puts the real ftd2xx.dll (never beside the programs).
cp "$build/tests/d2xx/ftd2xx.dll" "$WINEPREFIX/drive_c/windows/system32/ftd2xx.dll"
test_start=$(now)
# A program that Wine fails to start under load ends at once with nothing written (seen a few
# times in some thousand starts): what failed runs once more, alone, and must pass then; the
# first failure stays in the log above.
if ! (cd "$build" && ctest --output-on-failure --no-tests=error -j"${QUILL_TEST_JOBS:-4}" \
    --timeout 300); then
    say "the failed Wine tests once more, one at a time"
    (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 300)
fi
say "Wine tests in $(elapsed "$test_start") s"
