#!/usr/bin/env bash
# The platform library shows exactly the calls its callers use (the library and the programs):
# no simulator code, no test hook, no standard library template code.
#   usage: check-platform-exports.sh libOrvel_Platform.so
set -euo pipefail
lib=$1
want="AbortRequested ChecksumMismatched ClearAbort ClearLinkFault CurrentDongleChoice CurrentDriver DongleChoice::Describe
DongleChoiceFromEnvironment DongleChoiceFromText DongleStateName LastOpenOutcome LastOpenedDevice LinkFaulted ListUsbDongles
LooksLikePortPath MayBeTheDongle MuteNotices NoteChecksumMismatch OpenDevices Pause RequestAbort SelectedBackendName SetDongleChoice SetNoticePresenter
SetTraceSink ShowNotice"
# Names without their parameter lists; sanitizer runtimes bring their own.
have=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- | sed -e 's/(.*//' -e 's/\[abi:cxx11\]//' |
       grep -Ev '^_*(asan|odr_asan|ubsan|sancov|lsan)' | sort -u)
expected=$(tr ' ' '\n' <<<"$want" | grep . | sed 's/^/orvel::platform::/' | sort)
leaks=$(grep -E 'orvel::sim::|InstallDriver|SetPauseHook|MakeUsbDriver|OpenCandidates|ExplainOpen|FindFtdiDevices' <<<"$have" || true)
if [ -n "$leaks" ]; then
    echo "$lib exports simulator code or test hooks:"
    echo "$leaks"
    exit 1
fi
if [ "$have" != "$expected" ]; then
    echo "exports of $lib differ from its callers' calls:"
    diff <(echo "$expected") <(echo "$have") || true
    exit 1
fi
echo "$lib exports exactly the $(wc -l <<<"$expected") calls its callers use"
