#!/usr/bin/env bash
# rss-session: the app's peak resident memory (VmHWM) over a whole session:
# started, the real pair verified, the preview held to play it, and the pair
# saved three times (each time after choosing its folder again), with the app
# driven on a virtual X server exactly as the end-to-end test drives it.
set -euo pipefail
build=$1
fixtures=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

status=0
out=$(bash "$root/tests/e2e/run-e2e.sh" rss-session "$build/src/app/jiyu" "$fixtures") || status=$?
case $status in
    0) echo "$out" ;;
    77) echo "rss-session: not measured: ${out#SKIP: }" >&2 ;;
    *) echo "rss-session: the run failed (status $status)${out:+: $out}" >&2; exit 1 ;;
esac
