#!/usr/bin/env bash
# press-to-frame: from a press of the left button on the verified preview to
# the first movie frame the view paints, median over many presses; the real
# view and pipeline (bench/bench_press.cpp) on a virtual X server, without a
# sound server, as the end-to-end test runs the app.
set -euo pipefail
build=$1
fixtures=$2
presses=${JIYU_BENCH_PRESSES:-21}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

real_pair press-to-frame
virtual_desktop

times=$("$build/bench/bench_press" "$fixtures/test.JPG" "$fixtures/test.mov" "$presses" | awk '/^press-ms/ { print $2 }')
count=$(printf '%s\n' "$times" | grep -c . || true)
if [ "$count" -ne "$presses" ]; then
    echo "press-to-frame: the run failed ($count of $presses presses measured)" >&2
    exit 1
fi
median=$(printf '%s\n' "$times" | sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.1f", m }')
range=$(printf '%s\n' "$times" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f to %.1f", lo, hi }')
echo "press-to-frame: median $median ms over $presses presses (target ≤ 50 ms; $range ms)"
