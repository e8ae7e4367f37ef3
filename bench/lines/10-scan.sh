#!/usr/bin/env bash
# scan-100k: the folder scan on 100 000 files against find(1) listing the same folder.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# 50 000 photos, 49 999 movies with other stems, and one pair.
python3 - "$dir" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(50000):
    open(os.path.join(d, f"IMG_{i:05d}.jpg"), "w").close()
for i in range(49999):
    open(os.path.join(d, f"VID_{i:05d}.mov"), "w").close()
open(os.path.join(d, "IMG_00007.mov"), "w").close()
PY

[ "$("$build/bench/bench_scan" "$dir")" = 2 ] || { echo "scan-100k: the scan did not find the one pair" >&2; exit 1; }
ours=$(median_ms 11 "$build/bench/bench_scan" "$dir")
base=$(median_ms 11 find "$dir" -maxdepth 1 -type f)
echo "scan-100k: ours $ours ms, find $base ms, ratio $(ratio "$ours" "$base")"
