#!/usr/bin/env bash
# startup: process start to the window's first frame, against a bare Qt window,
# both whole-process on a virtual X server.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

virtual_desktop
ours=$(median_ms 15 "$build/bench/bench_startup_jiyu")
base=$(median_ms 15 "$build/bench/bench_startup_bare")
echo "startup: ours $ours ms, bare Qt window $base ms, ratio $(ratio "$ours" "$base")"
