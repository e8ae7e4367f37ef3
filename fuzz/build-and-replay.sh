#!/bin/sh
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) through CMake
# (-DJIYU_BUILD_FUZZ=ON, fuzz/CMakeLists.txt) and replays their
# committed corpus, the regression inputs and the seeds cut from the real
# iPhone pair (when present) once. Exits non-zero when a target
# crashes, leaks or trips a sanitizer on any input.
#
#   fuzz/build-and-replay.sh [BUILD_DIR]      (default: <repo>/build-fuzz)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
out=${1:-$repo/build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "build-and-replay: $cxx not found (Debian: clang-14 libclang-rt-14-dev)" >&2
    exit 2
fi
mkdir -p "$out"

# The targets are built by CMake (JIYU_BUILD_FUZZ): the same sources and
# warnings as the project, rebuilt only when something they use changed.
# Debug: the parsers' assertions stay on; the targets add -O1.
cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    -DJIYU_BUILD_FUZZ=ON -DJIYU_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target fuzz_targets

"$here/add-real-seeds.sh" "$out" || true

status=0
for target in makernote moviemeta moviesweep bitstream frameguard still manifest; do
    dirs=""
    for d in "$here/corpus/$target" "$here/regressions/$target" "$out/seeds/$target"; do
        [ -d "$d" ] && dirs="$dirs $d"
    done
    echo "build-and-replay: replaying fuzz_$target over$dirs"
    # -runs=0: execute every input once, then stop.
    # shellcheck disable=SC2086
    if ! "$out/fuzz_$target" -runs=0 $dirs >"$out/replay-$target.log" 2>&1; then
        echo "build-and-replay: fuzz_$target FAILED; see $out/replay-$target.log" >&2
        tail -n 30 "$out/replay-$target.log" >&2
        status=1
    else
        grep -E "INITED|DONE" "$out/replay-$target.log" | tail -n 1
    fi
done
exit $status
