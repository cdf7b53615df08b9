#!/usr/bin/env bash
# Installs a build into a fresh, oddly named prefix and checks that it works from there: the
# files land where Linux keeps them, the programs find their libraries, help page and sample
# relative to themselves, and Quillmark keeps its settings under $XDG_CONFIG_HOME, never beside
# itself. With --package it builds the Debian package instead and checks its file list, its
# dependencies and lintian's verdict.
#   usage: check-install.sh BUILD_DIR [--package]
set -euo pipefail
build=$(cd "$1" && pwd)
package=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

have_app=0
[ -e "$build/bin/Quillmark" ] && have_app=1

if [ "$package" != --package ]; then
# Installed in one place, then moved to another whose name holds a space.
cmake --install "$build" --prefix "$work/first/opt" >/dev/null
mv "$work/first" "$work/moved install"
prefix="$work/moved install/opt"

# What goes where.
libdir=$(cd "$prefix" && dirname "$(find . -name 'libOrvel_Core.so.1' | head -1)")
libdir=${libdir#./}
[ -n "$libdir" ] || fail "no libOrvel_Core.so.1 installed"
expected=(bin/quillmark-cli "$libdir/libOrvel_Core.so" "$libdir/libOrvel_Platform.so.1"
          "$libdir/libOrvel_Sim.so.1"
          include/Orvel_Core.h "$libdir/pkgconfig/Orvel_Core.pc" share/quillmark/QL_P.html
          share/quillmark/sample.hex lib/udev/rules.d/60-quillmark-dongle.rules
          share/man/man1/quillmark-cli.1.gz share/doc/quillmark/copyright
          share/doc/quillmark/changelog.Debian.gz
          lib/systemd/system/quillmark-sync@.service lib/systemd/system/quillmark-sync@.timer
          lib/systemd/user/quillmark-sync.service lib/systemd/user/quillmark-sync.timer)
if [ $have_app = 1 ]; then
    expected+=(bin/Quillmark share/man/man1/Quillmark.1.gz share/applications/quillmark.desktop)
    expected+=(bin/quillmark-station share/man/man1/quillmark-station.1.gz
               share/applications/quillmark-station.desktop)
    for size in 16 32 48 64 128 256; do
        expected+=("share/icons/hicolor/${size}x${size}/apps/quillmark.png")
    done
fi
for f in "${expected[@]}"; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
# Every shared library the programs need came along, and none is taken from the build tree.
for f in "$prefix"/bin/*; do
    deps=$(ldd "$f")
    ! grep -q 'not found' <<<"$deps" || fail "$(basename "$f"): $(grep 'not found' <<<"$deps")"
    ! grep -q "$build" <<<"$deps" || fail "$(basename "$f") loads from the build tree"
done
[ ! -e "$prefix/bin/usb-bench" ] || fail "the test rig usb-bench is installed"
if [ $have_app = 1 ]; then
    desktop-file-validate "$prefix/share/applications/quillmark.desktop"
    desktop-file-validate "$prefix/share/applications/quillmark-station.desktop"
    [ "$(identify -format '%wx%h' "$prefix/share/icons/hicolor/48x48/apps/quillmark.png")" = 48x48 ] ||
        fail "icon size"
fi

# The programs run from the install, with nothing of the build around them.
run() { env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" "$@"; }
mkdir -p "$work/home"
run "$prefix/bin/quillmark-cli" --version | grep -q '^quillmark-cli ' || fail "--version"
run "$prefix/bin/quillmark-cli" info "$prefix/share/quillmark/sample.hex" >"$work/info"
grep -q 'sample.hex' "$work/info" || fail "info on the installed sample: $(cat "$work/info")"
zcat "$prefix/share/man/man1/quillmark-cli.1.gz" | grep -q '^\.SH DESCRIPTION' || fail "man page"
# The simulated bench is loaded from beside the platform library, only when it is asked for.
run ORVEL_DONGLE=sim "$prefix/bin/quillmark-cli" dongle >"$work/dongle" 2>&1 ||
    fail "dongle on the simulated bench: $(cat "$work/dongle")"
ldd "$prefix/bin/quillmark-cli" | grep -q Orvel_Sim && fail "quillmark-cli maps the simulated bench"
# Without its library the bench is a clear line and a missing dongle, not a crash.
mv "$prefix/$libdir/libOrvel_Sim.so.1" "$work/"
code=0
run ORVEL_DONGLE=sim "$prefix/bin/quillmark-cli" dongle >"$work/dongle" 2>&1 || code=$?
mv "$work/libOrvel_Sim.so.1" "$prefix/$libdir/"
[ $code = 3 ] || fail "dongle without the simulated bench's library: exit $code: $(cat "$work/dongle")"
grep -q '^ORVEL_DONGLE=sim: the simulated bench cannot be loaded (.*libOrvel_Sim.so.1' "$work/dongle" ||
    fail "no line naming the missing simulated bench: $(cat "$work/dongle")"

# Another program can build on the library through its pkg-config file.
cat >"$work/caller.c" <<'C'
#include <Orvel_Core.h>
#include <stdio.h>
int main(void) {
    char text[256];
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    printf("%.*s\n", length, text);
    return length == 0;
}
C
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs Orvel_Core)
# pkg-config escapes the space in the prefix for a shell.
eval "cc \"\$work/caller.c\" -o \"\$work/caller\" $flags"
run LD_LIBRARY_PATH="$prefix/$libdir" "$work/caller" >/dev/null || fail "a caller built with pkg-config"

# The Python package finds the tool and the library of its own install, also when moved, with
# neither on PATH nor on the library path.
[ -f "$prefix/lib/python3/dist-packages/quillmark/__init__.py" ] || fail "no Python package"
run PYTHONPATH="$prefix/lib/python3/dist-packages" python3 - "$prefix/share/quillmark/sample.hex" "$prefix" \
    >"$work/python" 2>&1 <<'PY' || fail "the installed Python package: $(cat "$work/python")"
import sys, quillmark
from quillmark import core
answer = quillmark.info(sys.argv[1])
status, figures = core.import_figures(sys.argv[1])
assert answer["ok"] and status.ok, (answer, status)
assert answer["figures"]["pages"] == figures.pages == 4, (answer, figures)
assert core.load().path.startswith(sys.argv[2]), core.load().path
assert quillmark.find_cli().startswith(sys.argv[2]), quillmark.find_cli()
PY
# ... as a distribution of its own, whose version is the tool's, with its type information.
version=$(run "$prefix/bin/quillmark-cli" --version | sed -n '1s/^quillmark-cli //p')
run PYTHONPATH="$prefix/lib/python3/dist-packages" python3 - "$version" >"$work/python" 2>&1 <<'PY' ||
import sys, importlib.metadata, quillmark
dist = importlib.metadata.distribution("quillmark")
assert dist.version == quillmark.__version__ == sys.argv[1], (dist.version, quillmark.__version__)
assert "quillmark/py.typed" in {str(f) for f in dist.files or []}, dist.files
PY
    fail "the installed Python package's metadata: $(cat "$work/python")"
run PYTHONPATH="$prefix/lib/python3/dist-packages" python3 -m pip show quillmark >"$work/pip" 2>&1 ||
    fail "pip show quillmark: $(cat "$work/pip")"
grep -qx "Version: $version" "$work/pip" || fail "pip show quillmark: $(cat "$work/pip")"

if [ $have_app = 1 ]; then
    # Quillmark writes its listing at the first start; give it a moment on the simulated bench.
    listing="$work/xdg/quillmark/QuillIni.txt"
    env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" \
        QT_QPA_PLATFORM=offscreen ORVEL_DONGLE=sim "$prefix/bin/Quillmark" >"$work/app.log" 2>&1 &
    program=$!
    for _ in $(seq 100); do
        [ -s "$listing" ] && break
        kill -0 $program 2>/dev/null || break
        sleep 0.2
    done
    kill $program 2>/dev/null || fail "Quillmark ended on its own"
    wait $program || true
    [ -s "$listing" ] || fail "no listing in \$XDG_CONFIG_HOME/quillmark"
    grep -q "^Hex file:$prefix/share/quillmark/sample.hex" "$listing" || fail "listing: $(cat "$listing")"
    grep -q "^Help path:$prefix/share/quillmark" "$listing" || fail "listing: $(cat "$listing")"
    [ -z "$(find "$prefix/bin" -name 'Quill*.*')" ] || fail "files written beside the installed program"
fi
echo "install into a fresh prefix: ok"
exit 0
fi

(cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls -t "$build"/quillmark_*.deb | head -1)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/quillmark-cli /usr/lib/udev/rules.d/60-quillmark-dongle.rules \
         /usr/share/quillmark/sample.hex /usr/share/doc/quillmark/copyright \
         /usr/share/doc/quillmark/changelog.Debian.gz /usr/include/Orvel_Core.h \
         /usr/lib/systemd/system/quillmark-sync@.timer /usr/lib/systemd/user/quillmark-sync.timer; do
    grep -qx "$f" "$work/contents" || fail "package lacks $f"
done
grep -qx /usr/lib/python3/dist-packages/quillmark/__init__.py "$work/contents" ||
    fail "package lacks the Python package"
grep -qx "/usr/lib/python3/dist-packages/quillmark-[0-9.]*.dist-info/METADATA" "$work/contents" ||
    fail "package lacks the Python package's .dist-info"
[ $have_app = 0 ] || grep -qx /usr/share/applications/quillmark.desktop "$work/contents" ||
    fail "package lacks the desktop entry"
[ $have_app = 0 ] || grep -qx /usr/bin/quillmark-station "$work/contents" ||
    fail "package lacks quillmark-station"
! grep -q usb-bench "$work/contents" || fail "package holds usb-bench"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libftdi1-2' <<<"$depends" || fail "Depends lacks libftdi1: $depends"
grep -q 'libsqlite3-0' <<<"$depends" || fail "Depends lacks SQLite: $depends"
grep -q 'libnettle8' <<<"$depends" || fail "Depends lacks nettle: $depends"
[ $have_app = 0 ] || grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks Qt: $depends"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for f in postinst postrm triggers shlibs; do
    grep -qx "./$f" <<<"$control" || fail "no $f in the package's control part"
done
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian"
echo "package $(basename "$deb"): ok, lintian: $(grep -c '^E:' "$work/lintian") errors," \
     "$(grep -c '^W:' "$work/lintian") warnings"
