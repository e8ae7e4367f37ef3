#!/usr/bin/env bash
# scan-1m-rss: peak resident memory of the folder scan on 1 000 000 files that
# cannot pair plus one pair, against find(1) listing the same folder.
# Target: ratio <= 1.5.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(1000000):
    os.close(os.open(os.path.join(d, f"note_{i:07d}.txt"), os.O_CREAT | os.O_WRONLY, 0o644))
for name in ("IMG_0001.JPG", "IMG_0001.MOV"):
    os.close(os.open(os.path.join(d, name), os.O_CREAT | os.O_WRONLY, 0o644))
PY

# peak_kb CMD...: the command's peak resident set size in KiB (median of 3).
peak_kb() {
    local out peaks=()
    out=$(mktemp)
    for _ in 1 2 3; do
        /usr/bin/time -f %M -o "$out" "$@" >/dev/null 2>&1
        peaks+=("$(tail -1 "$out")")
    done
    rm -f "$out"
    printf '%s\n' "${peaks[@]}" | sort -n | sed -n 2p
}

[ "$("$build/bench/bench_scan" "$dir")" = 2 ] || { echo "scan-1m-rss: the scan did not find the one pair" >&2; exit 1; }
ours=$(peak_kb "$build/bench/bench_scan" "$dir")
base=$(peak_kb find "$dir" -maxdepth 1 -type f)
echo "scan-1m-rss: ours $(awk -v k="$ours" 'BEGIN { printf "%.1f", k / 1024 }') MB, find $(awk -v k="$base" 'BEGIN { printf "%.1f", k / 1024 }') MB, ratio $(ratio "$ours" "$base") (target <= 1.5)"
