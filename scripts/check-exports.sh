#!/usr/bin/env bash
# The library's interface is exactly its fifteen C functions; anything else visible is a leak.
set -euo pipefail
lib=$1
want="AssignNAD CloseDongle DoPageErase DoPageWrite DoReadDongleIdent DoResetKernel DoWriteCRC
GetDLLInfo GetDongleStatus GetImportInfo ImportHexData InitLinKernel OpenDongle ReadByIdentifier
SetCallbacks"
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -Ev '^_*(asan|odr_asan|ubsan|sancov|lsan)' | sort)
expected=$(tr ' ' '\n' <<<"$want" | grep . | sort)
if [ "$have" != "$expected" ]; then
    echo "exports of $lib differ from the fifteen functions:"
    diff <(echo "$expected") <(echo "$have") || true
    exit 1
fi
echo "$lib exports exactly its fifteen functions"
