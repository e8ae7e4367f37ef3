#!/usr/bin/env bash
# library-rebuild-10k-small: building the catalogue of a library of 10,000
# tiny assets again from its folders, as a whole process, against sha256sum
# over the same files, the two run in turn and compared pair by pair. With a
# few kilobytes per asset the bytes cost little: what is timed is what the
# rebuild spends on each folder (listing, opening, reading its manifest,
# hashing, recording). The assets are tiny files that start as a JPEG and a
# QuickTime file do, with manifests written by the library's own code, so
# they are taken in through their manifests.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

runs=5
count=10000
save="$build/bench/bench_save"
make="$build/bench/bench_tiny_library"

work=$(mktemp -d "$build/bench-rebuild-small.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The library's machine-local bookkeeping stays in the bench's own folder.
export XDG_STATE_HOME="$work/state"
mkdir -p "$XDG_STATE_HOME"
library="$work/library"
"$make" "$library" "$count" >/dev/null

rebuild() {
    "$save" --rebuild "$library"
}
hashes() {
    find "$library/assets" -type f -print0 | xargs -0 sha256sum >/dev/null
}
# Warm the cache and check that every asset comes back. --rebuild forgets
# this machine's catalogue of the library first, so every run rebuilds.
found=$(rebuild | awk '/^assets / { print $2 }')
if [ "$found" != "$count" ]; then
    echo "library-rebuild-10k-small: the rebuild found ${found:-no} assets of $count" >&2
    exit 1
fi
read -r ours base r < <(paired_ms "$runs" rebuild hashes)
echo "library-rebuild-10k-small: ours $ours ms, sha256sum $base ms, ratio $r (target <= 2.0)"
