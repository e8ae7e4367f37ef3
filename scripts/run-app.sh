#!/usr/bin/env bash
# Installs what is missing, builds 霁屿 and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'MSG'
霁屿需要图形界面：请在桌面会话中运行。
Jiyu is a desktop application and needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set).
To try it without a desktop, run it under a virtual X server:
    sudo apt-get install -y xvfb && xvfb-run -a scripts/run-app.sh
MSG
    exit 1
fi

"$root/scripts/deps.sh" run
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJIYU_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target jiyu
exec "$root/build/release/src/app/jiyu"
