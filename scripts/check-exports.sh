#!/usr/bin/env bash
# The library's interface is exactly its fifteen C functions; anything else visible is a leak.
set -euo pipefail
lib=$1
want="AssignNAD CloseDongle DoPageErase DoPageWrite DoReadDongleIdent DoResetKernel DoWriteCRC
GetDLLInfo GetDongleStatus GetImportInfo ImportHexData InitLinKernel OpenDongle ReadByIdentifier
SetCallbacks"
if [[ $lib == *.dll ]]; then
    # A Windows DLL: the names of its PE export table (nm sees none there); an entry without a
    # name (by ordinal only) counts against it.
    table=$(x86_64-w64-mingw32-objdump -p "$lib")
    have=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
        sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\] (.+)$/\1/p' | sort)
    entries=$(awk '/^[[:space:]]+Export Address Table[[:space:]]+[0-9a-f]+$/ { print $4; exit }' <<<"$table")
    named=$(grep -c . <<<"$have" || true)
    if [ -z "$entries" ] || [ "$((16#$entries))" != "$named" ]; then
        echo "$lib: ${entries:+$((16#$entries)) }exports, $named of them by name"
        exit 1
    fi
else
    have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev '^_*(asan|odr_asan|ubsan|sancov|lsan)' | sort)
fi
expected=$(tr ' ' '\n' <<<"$want" | grep . | sort)
if [ "$have" != "$expected" ]; then
    echo "exports of $lib differ from the fifteen functions:"
    diff <(echo "$expected") <(echo "$have") || true
    exit 1
fi
echo "$lib exports exactly its fifteen functions"
