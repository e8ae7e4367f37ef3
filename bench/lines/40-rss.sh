#!/usr/bin/env bash
# rss-verified: the app's peak resident memory (VmHWM) once the real pair is
# verified and its movie has played through once, with the app driven on a
# virtual X server exactly as the end-to-end test drives it.
set -euo pipefail
build=$1
fixtures=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

status=0
out=$(bash "$root/tests/e2e/run-e2e.sh" rss "$build/src/app/jiyu" "$fixtures") || status=$?
case $status in
    0) echo "$out" ;;
    77) echo "rss-verified: not measured: ${out#SKIP: }" >&2 ;;
    *) echo "rss-verified: the run failed (status $status)${out:+: $out}" >&2; exit 1 ;;
esac
