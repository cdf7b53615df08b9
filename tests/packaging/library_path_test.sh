#!/usr/bin/env bash
# The programs load their libraries from beside themselves and the system's folders, never from the
# folder they are started in: a library planted there (here a damaged libstdc++ and libftdi1) is
# not loaded, and every search path entry is a folder of its own (an empty one is the current one).
#   library_path_test.sh PROGRAM...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: library_path_test.sh PROGRAM..."; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for planted in libstdc++.so.6 libftdi1.so.2 libOrvel_Core.so.1; do
    echo "not a library" >"$work/$planted"
done
fail=0
for program in "$@"; do
    path=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case ":$path:" in
    *::*) echo "FAIL: $program searches the current folder: RUNPATH [$path]"; fail=1 ;;
    esac
    if ! (cd "$work" && "$program" --help >/dev/null 2>"$work/err"); then
        echo "FAIL: $program started in a folder with planted libraries:"; cat "$work/err"; fail=1
    fi
done
exit $fail
