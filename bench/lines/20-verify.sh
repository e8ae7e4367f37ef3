#!/usr/bin/env bash
# verify-real-pair: request to final answer through the loader on the real
# pair (warm cache), the full check (both files read whole and hashed, still
# decoded, every video sample judged, first picture decoded) in a process
# whose loader has answered before, against exiftool reading both identifiers
# (whole process). The answer from the pairs remembered is shown too.
# verify-bytes-read: what one full verification reads from each file.
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

real_pair verify

out=$("$build/bench/bench_verify" "$photo" "$movie" 101)
ours=$(awk '$1 == "latency-ms" { print $2 }' <<<"$out")
remembered=$(awk '$1 == "remembered-ms" { print $2 }' <<<"$out")
read -r photoBytes movieBytes < <(awk '$1 == "bytes-read" { print $2, $3 }' <<<"$out")
base=$(median_ms 11 exiftool -MediaGroupUUID -ContentIdentifier "$photo" "$movie")
echo "verify-real-pair: ours $ours ms, exiftool $base ms, ratio $(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }') (target <= 0.15; remembered pair $remembered ms)"
kib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }'; }
echo "verify-bytes-read: photo $(kib "$photoBytes") KiB of $(kib "$(stat -c %s "$photo")") KiB, movie $(kib "$movieBytes") KiB of $(kib "$(stat -c %s "$movie")") KiB (each file whole, plus what its metadata walk and the decoder read again)"
