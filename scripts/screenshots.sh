#!/usr/bin/env bash
# Renders the window for the README and the software-centre entry: at launch in
# light and dark Fusion palettes, the light one at scale factor 2, and large
# text (19 pt) in light and dark; with the real iPhone pair verified, in light
# and in dark with large text (skipped without the pair).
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
fixtures=${JIYU_FIXTURES_DIR:-$root/../shared/fixtures/iphone-live-photo}
if [ -f "$fixtures/test.JPG" ] && [ -f "$fixtures/test.mov" ]; then
    pair=$(mktemp -d)
    screens=$(mktemp -d)
    trap 'rm -rf "$pair" "$screens"' EXIT
    cp "$fixtures/test.JPG" "$fixtures/test.mov" "$pair/"
    "$build/src/app/jiyu-screenshot" "$out/verified-light.png" light 0 "$pair"
    "$build/src/app/jiyu-screenshot" "$out/verified-large-text-dark.png" dark 19 "$pair"
    # Large text on screens too short for the whole column: the window fits,
    # with a smaller preview.
    for size in 1366x768 2560x1440; do
        printf '{ "screens": [ { "name": "screen", "x": 0, "y": 0, "width": %s, "height": %s, "logicalDpi": 96 } ] }' \
            "${size%x*}" "${size#*x}" > "$screens/$size.json"
    done
    QT_QPA_PLATFORM=offscreen:configfile=$screens/1366x768.json \
        "$build/src/app/jiyu-screenshot" "$out/fit-1366x768-19pt.png" light 19 "$pair"
    QT_QPA_PLATFORM=offscreen:configfile=$screens/2560x1440.json QT_SCALE_FACTOR=2 \
        "$build/src/app/jiyu-screenshot" "$out/fit-2560x1440-scale2-16.5pt.png" light 16.5 "$pair"
    QT_QPA_PLATFORM=offscreen:configfile=$screens/2560x1440.json QT_SCALE_FACTOR=2 \
        "$build/src/app/jiyu-screenshot" "$out/fit-2560x1440-scale2-19pt.png" dark 19 "$pair"
else
    echo "the real pair is not in $fixtures: verified screenshots left as they are" >&2
fi
