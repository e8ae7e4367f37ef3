#!/usr/bin/env bash
# verify-floor: the full check of the real pair against its floor, both in
# the same process and in turns (warm cache, medians). The floor reads both
# files whole and hashes them, decodes the still at the app's scale and the
# movie's first picture with the same libraries, the photo and the movie on
# two threads; the check does that and everything else it judges (metadata,
# the whole atom structure, every video sample).
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

real_pair verify-floor

out=$("$build/bench/bench_verify_floor" "$photo" "$movie" 101)
ours=$(awk '$1 == "check-ms" { print $2 }' <<<"$out")
floor=$(awk '$1 == "floor-ms" { print $2 }' <<<"$out")
echo "verify-floor: ours $ours ms, floor $floor ms, ratio $(awk -v a="$ours" -v b="$floor" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }') (target <= 1.15 warm)"
