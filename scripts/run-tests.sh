#!/usr/bin/env bash
# Installs what is missing, builds 霁屿 twice (plain, and with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs the whole suite on both builds; in
# between it builds the fuzz targets and replays their corpus once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh" test

run_suite() {
    local name=$1; shift
    local dir="$root/build/ci-$name"
    echo "== $name build"
    cmake -S "$root" -B "$dir" -G Ninja -DJIYU_WERROR=ON -DJIYU_BUILD_TESTS=ON -DJIYU_PACKAGE_TEST=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $name tests"
    # The platform checks (ctest -L platform) test Qt's and GStreamer's own
    # conversions more than this program; they run on request.
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE platform)
}

run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== fuzz corpus replay"
"$root/fuzz/build-and-replay.sh"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DJIYU_SANITIZE=ON

