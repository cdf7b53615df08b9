#!/usr/bin/env bash
# The Windows packages as a user gets them, under Wine (WINEPREFIX as the test run set it):
#   packages_test.sh BUILD VERSION SAMPLE_HEX
# - the zip holds the programs, the library, the help page and sample, and every DLL that any of
#   its programs and DLLs imports, unless Windows has it; nothing of the tests;
# - unpacked anywhere it is portable: its settings folder (where the outbox goes) is its own;
# - the installer installs silently into a folder, its quillmark-cli.exe flashes the installed
#   sample with its settings folder in %APPDATA%\Quillmark, and the uninstaller leaves nothing:
#   no file, folder, Start-menu entry or registry key.
set -euo pipefail
build=$1 version=$2 sample=$3
zip=$build/quillmark-$version-win64.zip
setup=$build/quillmark-$version-setup.exe
: "${WINEPREFIX:?WINEPREFIX: the Wine prefix of the test run}"
fail() { echo "FAIL: $*" >&2; exit 1; }
for f in "$zip" "$setup"; do [ -f "$f" ] || fail "$f is missing (cmake --build $build --target windows_packages)"; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/zip"
root=$work/zip/quillmark-$version-win64
[ -d "$root" ] || fail "the zip has no folder quillmark-$version-win64"

for f in quillmark-cli.exe Quillmark.exe Orvel_Core.dll Orvel_Platform.dll Orvel_Sim.dll \
         sample.hex QL_P.html copyright include/Orvel_Core.h platforms/qwindows.dll \
         sqlite3.dll libpq.dll libssl-3-x64.dll libcrypto-3-x64.dll; do
    [ -f "$root/$f" ] || fail "the zip lacks $f"
done
bad=$(cd "$root" && find . -type f | grep -iE 'ftd2xx|Qt6Test|gtest|gmock|_tests?\.exe|test' || true)
[ -z "$bad" ] || fail "the zip holds test files: $bad"

# Every import of every shipped program and DLL: shipped beside it, or one of Windows' own.
sys=$WINEPREFIX/drive_c/windows/system32
[ -d "$sys" ] || fail "no $sys"
missing=""
while IFS= read -r -d '' bin; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$bin" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p'); do
        # API sets (api-ms-win-*, ext-ms-*) are names the Windows loader itself resolves.
        case "${dll,,}" in api-ms-win-* | ext-ms-*) continue ;; esac
        here=$(find "$root" -maxdepth 1 -iname "$dll" | head -n1)
        there=$(find "$sys" -maxdepth 1 -iname "$dll" | head -n1)
        [ -n "$here$there" ] || missing+=" ${bin#$root/}:$dll"
    done
done < <(find "$root" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
[ -z "$missing" ] || fail "imports found neither in the zip nor in Windows:$missing"
echo "zip: $(cd "$root" && find . -type f | wc -l) files, every import resolved, no test files"

sim_env=(env ORVEL_DONGLE=sim ORVEL_SIM_FAIL= QUILL_RECORD=)
# A line server that does not answer: the run is queued in the outbox, which lies beside the
# settings file, so where it appears tells the settings folder.
nowhere='postgresql://quill@127.0.0.1:1/line?connect_timeout=2'
appdata=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming | head -n1)
rm -rf "$appdata/Quillmark"
# Portable: settings beside the program.
"${sim_env[@]}" ORVEL_SIM_FLASH="$work/zip-flash.bin" \
    wine "$root/quillmark-cli.exe" flash "$root/sample.hex" --checksum file --record "$nowhere" \
    >"$work/zip.out" 2>&1 || { cat "$work/zip.out"; fail "flash from the zip failed"; }
grep -q "Writing Checksum ok" "$work/zip.out" || { cat "$work/zip.out"; fail "no checksum line"; }
[ -f "$root/Quillmark-outbox.db" ] || { cat "$work/zip.out"; fail "the zip's outbox is not beside the program"; }
[ ! -e "$appdata/Quillmark" ] || fail "the portable tool wrote to %APPDATA%"
echo "zip: flash ok, its outbox beside the program (portable)"

# The installer, silent, into a folder of this test's own.
name=QuillTest$$
dir=$WINEPREFIX/drive_c/$name
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillmark"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmark'
rm -rf "$dir"
wine "$setup" /S "/D=C:\\$name" || fail "the installer failed (exit $?)"
for f in bin/quillmark-cli.exe bin/Quillmark.exe bin/Orvel_Core.dll bin/platforms/qwindows.dll \
         share/quillmark/sample.hex share/quillmark/QL_P.html include/Orvel_Core.h Uninstall.exe; do
    [ -f "$dir/$f" ] || fail "the install lacks $f"
done
[ -f "$menu/Quillmark.lnk" ] || fail "no Start-menu entry"
wine reg query "$key" >/dev/null 2>&1 || fail "no uninstall entry in the registry"
"${sim_env[@]}" ORVEL_SIM_FLASH="$work/setup-flash.bin" \
    wine "C:\\$name\\bin\\quillmark-cli.exe" flash "C:\\$name\\share\\quillmark\\sample.hex" \
    --checksum file --record "$nowhere" >"$work/setup.out" 2>&1 ||
    { cat "$work/setup.out"; fail "flash from the install failed"; }
[ -f "$appdata/Quillmark/Quillmark-outbox.db" ] ||
    { cat "$work/setup.out"; fail "the installed tool's outbox is not in %APPDATA%\\Quillmark"; }
rm -rf "$appdata/Quillmark"
cmp -s "$work/zip-flash.bin" "$work/setup-flash.bin" || fail "the two flashes differ"
echo "setup: installed into C:\\$name, its flash ok"

# The uninstaller copies itself away and returns at once: wait for it to finish.
wine "C:\\$name\\Uninstall.exe" /S || fail "the uninstaller failed (exit $?)"
for _ in $(seq 1 120); do
    [ -e "$dir" ] || [ -e "$menu" ] || break
    sleep 0.5
done
[ ! -e "$dir" ] || fail "left after uninstall: $(cd "$dir" && find . | head)"
[ ! -e "$menu" ] || fail "the Start-menu folder is left"
! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry is left in the registry"
! wine reg query 'HKLM\Software\Quillmark' >/dev/null 2>&1 || fail "HKLM\\Software\\Quillmark is left"
echo "setup: uninstalled, nothing left"
