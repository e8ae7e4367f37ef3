#!/usr/bin/env bash
# A display that cannot be opened ends the app with its own message, in
# Chinese and English, and exit status 1: never Qt's abort.
set -uo pipefail
jiyu=$1
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

# A display number no X server listens on.
dead=:$(( 600 + RANDOM % 300 ))
while [ -e "/tmp/.X11-unix/X${dead#:}" ]; do dead=:$(( ${dead#:} + 1 )); done

failed=0
check() {
    local what=$1; shift
    local out status
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE \
              HOME="$runtime" XDG_RUNTIME_DIR="$runtime" "$@" timeout 20 "$jiyu" 2>&1)
    status=$?
    if [ "$status" -ne 1 ] || ! grep -q '^霁屿' <<<"$out" || ! grep -q '^Jiyu ' <<<"$out"; then
        echo "FAIL $what: exit $status, output:"; sed 's/^/    /' <<<"$out"; failed=1
    else
        echo "ok   $what"
    fi
}
check "no display at all"
check "dead X server" DISPLAY="$dead"
check "QT_QPA_PLATFORM=wayland without a compositor" QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=jiyu-test-none
check "WAYLAND_DISPLAY without a compositor" WAYLAND_DISPLAY=jiyu-test-none XDG_SESSION_TYPE=wayland
exit $failed
