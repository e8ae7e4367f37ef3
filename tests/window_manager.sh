#!/usr/bin/env bash
# Runs a command on a private virtual X screen of the given size under a real
# window manager (Openbox), which frames windows with a title bar as a desktop
# does: window_manager.sh WIDTHxHEIGHT COMMAND [ARGS...]. The command's status
# is the script's; 77 (skipped) when Xvfb or Openbox is not installed.
set -uo pipefail
size=$1
shift
for tool in Xvfb openbox xprop; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/deps.sh test)" >&2; exit 77; }
done
home=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$home"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$home/.display" >"$home/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$home/.display" ] && break; sleep 0.05; done
[ -s "$home/.display" ] || { echo "Xvfb did not start:" >&2; cat "$home/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$home/.display")
# Openbox with its own defaults, whatever the user's configuration says.
mkdir -p "$home/.config"
HOME=$home XDG_CONFIG_HOME=$home/.config openbox --sm-disable >"$home/openbox.log" 2>&1 &
pids+=($!)
# Managing once it names itself on the root window.
for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' \
    || { echo "Openbox did not start:" >&2; cat "$home/openbox.log" >&2; exit 1; }
# The window manager's process: a test may stop it for a while, as a loaded
# machine would, to see the window cope with a late answer.
export QT_QPA_PLATFORM=xcb JIYU_WINDOW_MANAGER=openbox JIYU_WINDOW_MANAGER_PID=${pids[1]}
if [ -n "${ASAN_OPTIONS:-}" ]; then
    # libxkbcommon-x11 hands strndup a bounded, unterminated name while Qt
    # connects to the X server; that check would stop every sanitized run
    # before a window appears, for no fault of the program's.
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
"$@"
