#!/usr/bin/env bash
# Runs the GNOME Shell scenarios (tests/e2e/jiyu_gnome.py, through
# run-e2e.sh) in a mount namespace of their own where /tmp/.X11-unix is a
# fresh world-writable folder: mutter refuses to start Xwayland when that
# folder is not (another X server may have made it 0755).
#   run-gnome.sh JIYU FIXTURES [SCENARIO...]
# Exit status 77: GNOME Shell or a tool is missing, or no namespace can be made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${JIYU_GNOME_IN_NAMESPACE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
        echo "SKIP: the GNOME test needs root for a mount namespace of its own (unshare -m)"
        exit 77
    fi
    export JIYU_GNOME_IN_NAMESPACE=1
    exec unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi
exec "$here/run-e2e.sh" gnome "$@"
