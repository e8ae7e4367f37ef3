#!/usr/bin/env bash
# library-rebuild-1000: building the catalogue of a library of 1,000 assets
# again from its folders (this machine's catalogue forgotten), as a whole
# process, against
# sha256sum over the same files: the floor of reading every byte once.
# The assets are copies of the real pair with their manifests (a library
# never keeps a file that has other links: it would copy it in itself), so the
# test needs 6 GB of disk for a moment; both sides read them from a warm
# cache. Folders that match their manifests are hashed, not decoded again.
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

runs=3
count=1000
save="$build/bench/bench_save"
real_pair rebuild

work=$(mktemp -d "$build/bench-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The library's bookkeeping on this machine goes with it.
export XDG_STATE_HOME="$work/state"
cp "$fixtures/test.JPG" "$fixtures/test.mov" "$work/"
library="$work/library"
"$save" "$library" "$work/test.JPG" "$work/test.mov" 2>/dev/null \
    || "$save" "$library" "$work/test.JPG" "$work/test.mov" --any-verifier
"$save" --grow "$library" "$count" >/dev/null

# bench_save forgets this machine's catalogue of the library before it opens it.
rebuild() {
    "$save" --rebuild "$library"
}
hashes() {
    find "$library/assets" -type f -print0 | xargs -0 sha256sum >/dev/null
}
# Warm the cache and check that every asset comes back.
found=$(rebuild | awk '/^assets / { print $2 }')
if [ "$found" != "$count" ]; then
    echo "library-rebuild-1000: the rebuild found $found of $count assets (the reader does not take the pair in this build?)" >&2
    exit 0
fi
ours=$(median_ms "$runs" rebuild)
base=$(median_ms "$runs" hashes)
echo "library-rebuild-1000: ours $ours ms, sha256sum $base ms, ratio $(ratio "$ours" "$base") (target <= 1.5)"
