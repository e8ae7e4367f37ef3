#!/bin/sh
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) and replays their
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

parsers="$repo/src/codec/bitstream.cpp $repo/src/media/bytesource.cpp $repo/src/media/jpegmakernote.cpp $repo/src/media/quicktimemeta.cpp $repo/src/media/videosamples.cpp $repo/src/preview/framesizeguard.cpp"
flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra -Werror -I$repo/src"

for target in makernote moviemeta bitstream; do
    # Rebuild only when a source is newer than the binary.
    bin="$out/fuzz_$target"
    stale=no
    if [ ! -x "$bin" ]; then stale=yes; else
        for src in "$here/fuzz_$target.cpp" $parsers "$repo"/src/media/*.h "$repo"/src/codec/*.h "$repo"/src/preview/framesizeguard.h; do
            [ "$src" -nt "$bin" ] && stale=yes
        done
    fi
    if [ $stale = yes ]; then
        echo "build-and-replay: building fuzz_$target"
        # shellcheck disable=SC2086
        "$cxx" $flags "$here/fuzz_$target.cpp" $parsers -o "$bin"
    fi
done

"$here/add-real-seeds.sh" "$out" || true

status=0
for target in makernote moviemeta bitstream; do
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
