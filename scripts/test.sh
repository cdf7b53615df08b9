#!/usr/bin/env bash
# Sets up, builds and runs every check: the test suite with gcc and its Debian package, the test
# suite again with clang under ASan/UBSan/LSan, a short fixed-time run of each fuzz target, and
# the Windows build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON
cmake --build build -j"$jobs"
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs")
# CI runs as root, and root writes read-only files: the tests of read-only files skip. Run them
# once more without that power (root without CAP_DAC_OVERRIDE obeys file modes).
if [ "$(id -u)" = 0 ]; then
    (cd build && QUILL_READ_ONLY_RUN=1 setpriv --bounding-set -dac_override,-dac_read_search \
        ctest --output-on-failure --no-tests=error -R ReadOnly)
fi
# The Debian package of that build: file list, dependencies, lintian (the install itself is a test).
bash scripts/check-install.sh build --package

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON \
    -DQUILL_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/../scripts/lsan.supp \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j"$jobs")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DQUILL_BUILD_FUZZ=ON \
    -DQUILL_BUILD_APP=OFF -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs"
# Each target is one process: as many at once as there are cores, each with its own log, so a
# machine of two cores spends half the time on the same fuzzing.
fuzz_logs=$(mktemp -d)
fuzz_one() {
    local target=$1 name work
    name=$(basename "$target")
    work=$(mktemp -d)
    "$target" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 "$work" \
        "fuzz/${name#fuzz_}/corpus" >"$fuzz_logs/$name.log" 2>&1
    local rc=$?
    rm -rf "$work"
    return $rc
}
pids=() names=()
for target in build-fuzz/bin/fuzz_*; do
    [ -x "$target" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        sleep 1
    done
    echo "== $(basename "$target") (60 s)"
    fuzz_one "$target" &
    pids+=($!) names+=("$(basename "$target")")
done
fuzz_failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "== ${names[$i]} failed:"
        tail -n 60 "$fuzz_logs/${names[$i]}.log"
        fuzz_failed=1
    else
        tail -n 1 "$fuzz_logs/${names[$i]}.log"
    fi
done
rm -rf "$fuzz_logs"
[ "$fuzz_failed" = 0 ]
# The Windows build and its tests under Wine (QUILL_WINDOWS=0 leaves them out of a quick run).
if [ "${QUILL_WINDOWS:-1}" = 1 ]; then
    bash scripts/build-windows.sh --test
fi
echo "All checks passed."
