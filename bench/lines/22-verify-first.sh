#!/usr/bin/env bash
# verify-first-after-launch: the first full check in a fresh app process, as
# a user meets it: the window has drawn its first frame, the process has idled
# one second, then the app's loader is asked about the real pair; the time from
# the request to the answer, measured in the process (median of fresh
# processes, warm page cache), against exiftool reading both identifiers
# (whole process).
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

real_pair verify-first

virtual_desktop

times=()
for _ in $(seq 9); do
    out=$("$build/bench/bench_first_verify" "$photo" "$movie") || { echo "verify-first: the check failed: $out" >&2; exit 1; }
    times+=("$(awk '$1 == "first-verify-ms" { print $2 }' <<<"$out")")
done
ours=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[(NR + 1) / 2] }')
base=$(median_ms 11 exiftool -MediaGroupUUID -ContentIdentifier "$photo" "$movie")
echo "verify-first-after-launch: ours $ours ms, exiftool $base ms, ratio $(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }') (target <= 0.2)"
