#!/usr/bin/env bash
# A Windows without FTDI's driver (a fresh Wine prefix of its own): the usb backend stops with
# exit code 3 and a line naming ftd2xx.dll and the D2XX driver to install.
#   no_driver_test.sh QUILLMARK_CLI_EXE SAMPLE_HEX PREFIX
set -euo pipefail
cli=$1 sample=$2
export WINEPREFIX=$3 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1
fi
! find "$WINEPREFIX/drive_c/windows" -iname ftd2xx.dll | grep -q . || { echo "FAIL: this prefix has a ftd2xx.dll"; exit 1; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
code=0
ORVEL_DONGLE=usb wine "$cli" flash "$sample" </dev/null >/dev/null 2>"$err" || code=$?
wineserver -k 2>/dev/null || true
cat "$err"
[ "$code" = 3 ] || { echo "FAIL: exit $code, not 3"; exit 1; }
grep -q "ftd2xx.dll" "$err" || { echo "FAIL: the line does not name ftd2xx.dll"; exit 1; }
grep -q "D2XX" "$err" || { echo "FAIL: the line does not name the D2XX driver"; exit 1; }
echo "no driver: exit 3, the line names ftd2xx.dll and the D2XX driver"
