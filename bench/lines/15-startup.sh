#!/usr/bin/env bash
# startup: process start to the window's first frame, against a bare Qt window,
# both whole-process on a virtual X server.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

home=$(mktemp -d)
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

export DISPLAY=$display QT_QPA_PLATFORM=xcb HOME=$home XDG_RUNTIME_DIR=$home
ours=$(median_ms 15 "$build/bench/bench_startup_jiyu")
base=$(median_ms 15 "$build/bench/bench_startup_bare")
echo "startup: ours $ours ms, bare Qt window $base ms, ratio $(ratio "$ours" "$base")"
