#!/usr/bin/env bash
# Runs tests/e2e/jiyu_gnome.py with a Python that has the accessibility and
# GObject bindings, in a mount namespace of its own where /tmp/.X11-unix is a
# fresh world-writable folder: mutter refuses to start Xwayland when that
# folder is not (another X server may have made it 0755).
#   run-gnome.sh JIYU FIXTURES [SCENARIO...]
# Exit status 77: GNOME Shell or a tool is missing, or no namespace can be made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

python=
for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] \
        && "$candidate" -c 'import gi; gi.require_version("Atspi", "2.0"); import importlib.util as u; assert u.find_spec("pyatspi")' 2>/dev/null; then
        python=$candidate
        break
    fi
done
if [ -z "$python" ]; then
    echo "SKIP: no python3 with the AT-SPI bindings (Debian packages python3-pyatspi and at-spi2-core)"
    exit 77
fi
if [ "${JIYU_GNOME_IN_NAMESPACE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
        echo "SKIP: the GNOME test needs root for a mount namespace of its own (unshare -m)"
        exit 77
    fi
    export JIYU_GNOME_IN_NAMESPACE=1
    exec unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi
exec "$python" "$here/jiyu_gnome.py" "$@"
