#!/usr/bin/env bash
# Runs tests/e2e/jiyu_e2e.py with a Python that has the accessibility bindings
# (Debian's python3-pyatspi installs into the system interpreter, which a
# python3 earlier on PATH may not be).
#   run-e2e.sh test|rss|rss-session|gnome JIYU FIXTURES [SCENARIO...]
# Exit status 77: the fixtures or a tool are missing (the reason is printed).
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
exec "$python" "$here/jiyu_e2e.py" "$@"
