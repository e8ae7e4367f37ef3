#!/usr/bin/env bash
# startup: process start to the window's first frame, against a bare Qt window,
# both whole-process on a virtual X server, inside one session bus as a
# desktop has. Without a bus, the first D-Bus client of a process (Qt's
# accessibility bridge, the app's session bus probe) starts
# `dbus-launch --autolaunch` to find one: 15 to 20 ms that no desktop pays.
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

virtual_desktop
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
bus_pid=$(sed -n 2p <<<"$bus")
export DBUS_SESSION_BUS_ADDRESS
trap 'kill $bus_pid 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT

ours() { "$build/bench/bench_startup_jiyu"; }
bare() { "$build/bench/bench_startup_bare"; }
read -r ours_ms base_ms ratio < <(paired_ms 21 ours bare)
echo "startup: ours $ours_ms ms, bare Qt window $base_ms ms, ratio $ratio"
