#!/usr/bin/env bash
# save-after-verify, save-100mb: the save as the app does it, in a process
# whose loader has already verified the pair, from the authorization request
# to the completion (as bench_save --after-verify reports it), into a library
# that an earlier process created and saved another pair into, against cp of
# the two files followed by sync.
# save-first-after-verify: the same into a library that does not exist yet
# (the first save ever), for information.
# library-open-10k: the same first save of a process (after verify) into a
# library of 10,000 assets against one into a library of one: opening the
# library must cost the same at any size. The assets are copies of one small
# pair with their manifests, catalogued by a rebuild, made once per run.
# save-real-pair, save-100mb-process: one save as a whole process (start,
# verify, open a fresh library, store the pair, exit once durable) against
# the same, for information.
# Everything writes to the same file system as the sources.
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

runs=9
save="$build/bench/bench_save"
real_pair save

# The fixtures folder is read-only: work on copies in a folder of the build
# tree, so that sources, libraries and cp targets share one file system.
work=$(mktemp -d "$build/bench-save.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The libraries' bookkeeping on this machine goes with them.
export XDG_STATE_HOME="$work/state"
cp "$fixtures/test.JPG" "$fixtures/test.mov" "$work/"

# The movie with 100 MB more: a top-level 'free' box (64-bit size) after the
# movie's last box. Readers skip free boxes, so the pair still verifies.
{
    cat "$fixtures/test.mov"
    printf '\x00\x00\x00\x01free\x00\x00\x00\x00\x06\x40\x00\x10'
    head -c 104857600 /dev/urandom
} > "$work/big.mov"
cp "$work/test.JPG" "$work/big.JPG"
# A small pair of other bytes, for the libraries that must already hold
# something that is not the pair under test: random, but a JPEG and a
# QuickTime movie by their first bytes, as a folder taken in by its manifest
# must be.
{ printf '\xff\xd8\xff\xe0'; head -c 2044 /dev/urandom; } > "$work/tiny.JPG"
{ printf '\x00\x00\x00\x10ftyp'; head -c 4088 /dev/urandom; } > "$work/tiny.MOV"

verifier=()
if ! "$save" "$work/probe-library" "$work/test.JPG" "$work/test.mov" 2>/dev/null; then
    echo "save: the reader does not verify the real pair in this build; saving without the check" >&2
    verifier=(--any-verifier)
fi

# times_ms MODE NAME PHOTO MOVIE: prints "OURS BASELINE", medians over $runs
# runs that alternate between the two, each into a folder of its own. MODE
# "process" times the whole bench_save process, "app" and "first" the span it
# reports ("app" into a library made by an earlier, untimed save of another
# pair).
times_ms() {
    local mode=$1 name=$2 photo=$3 movie=$4 ours=() base=() start end out
    for ((i = 0; i < runs; i++)); do
        if [ "$mode" = app ]; then
            "$save" "$work/$name-lib-$i" "$work/tiny.JPG" "$work/tiny.MOV" --any-verifier >/dev/null
        fi
        sync
        if [ "$mode" != process ]; then
            out=$("$save" "$work/$name-lib-$i" "$photo" "$movie" "${verifier[@]}" --after-verify)
            ours+=($(awk '/^ms / { printf "%d", $2 * 1e6 }' <<<"$out"))
        else
            start=$(date +%s%N)
            "$save" "$work/$name-lib-$i" "$photo" "$movie" "${verifier[@]}" >/dev/null
            end=$(date +%s%N)
            ours+=($(( end - start )))
        fi
        mkdir "$work/$name-cp-$i"
        sync
        start=$(date +%s%N)
        cp "$photo" "$movie" "$work/$name-cp-$i/" && sync
        end=$(date +%s%N)
        base+=($(( end - start )))
        rm -rf "$work/$name-lib-$i" "$work/$name-cp-$i"
    done
    printf '%s %s\n' "$(median "${ours[@]}")" "$(median "${base[@]}")"
}

reflink=no
cp --reflink=always "$work/test.JPG" "$work/reflink-probe" 2>/dev/null && reflink=yes

read -r ours base < <(times_ms app pair "$work/test.JPG" "$work/test.mov")
echo "save-after-verify: ours $ours ms, cp+sync $base ms, ratio $(ratio "$ours" "$base") (target <= 1.3)"
read -r ours base < <(times_ms app big "$work/big.JPG" "$work/big.mov")
echo "save-100mb: ours $ours ms, cp+sync $base ms, ratio $(ratio "$ours" "$base") (target <= 1.5; reflink: $reflink)"
read -r ours base < <(times_ms first pair "$work/test.JPG" "$work/test.mov")
echo "save-first-after-verify: ours $ours ms, cp+sync $base ms, ratio $(ratio "$ours" "$base") (first save into a new library, for information)"
read -r ours base < <(times_ms process pair "$work/test.JPG" "$work/test.mov")
echo "save-real-pair: ours $ours ms, cp+sync $base ms, ratio $(ratio "$ours" "$base") (whole process, for information)"
read -r ours base < <(times_ms process big "$work/big.JPG" "$work/big.mov")
echo "save-100mb-process: ours $ours ms, cp+sync $base ms, ratio $(ratio "$ours" "$base") (whole process, for information)"

# Two libraries of tiny assets, one of 1 and one of 10,000, made the same way.
for size in 1 10000; do
    "$save" "$work/open-$size" "$work/tiny.JPG" "$work/tiny.MOV" --any-verifier
    "$save" --grow "$work/open-$size" "$size" >/dev/null
done
small=() large=()
for ((i = 0; i < runs; i++)); do
    cp "$work/test.JPG" "$work/run$i.JPG"
    {
        cat "$work/test.mov"
        printf '\x00\x00\x00\x18free'
        head -c 16 /dev/urandom
    } > "$work/run$i.mov"
    for size in 1 10000; do
        sync
        out=$("$save" "$work/open-$size" "$work/run$i.JPG" "$work/run$i.mov" "${verifier[@]}" --after-verify)
        ms=$(awk '/^ms / { printf "%d", $2 * 1e6 }' <<<"$out")
        if [ "$size" = 1 ]; then small+=("$ms"); else large+=("$ms"); fi
    done
done
ours=$(median "${large[@]}")
base=$(median "${small[@]}")
echo "library-open-10k: ours $ours ms, library of one $base ms, ratio $(ratio "$ours" "$base") (target <= 1.2)"
