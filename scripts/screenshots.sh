#!/usr/bin/env bash
# Renders the window at launch for the README: light and dark Fusion palettes,
# the light one at scale factor 2, and large text (19 pt) in light and dark.
# Writes docs/screenshots/*.png.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" test
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJIYU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target jiyu-screenshot >/dev/null
out="$root/docs/screenshots"
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen HOME="${HOME:-/tmp}"
"$build/src/app/jiyu-screenshot" "$out/launch-light.png" light
"$build/src/app/jiyu-screenshot" "$out/launch-dark.png" dark
QT_SCALE_FACTOR=2 "$build/src/app/jiyu-screenshot" "$out/launch-light@2x.png" light
"$build/src/app/jiyu-screenshot" "$out/launch-large-text.png" light 19
"$build/src/app/jiyu-screenshot" "$out/launch-large-text-dark.png" dark 19
