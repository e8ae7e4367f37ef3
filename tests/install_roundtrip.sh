#!/usr/bin/env bash
# Installing into an empty prefix and uninstalling again leaves it empty, and
# the install holds the binary, the menu entry, the icon and the software-centre
# entry, each passing its validator where that is installed.
set -euo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
manifest_dir=$(mktemp -d)
trap 'rm -rf "$prefix" "$manifest_dir"' EXIT

cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
cp "$build/install_manifest_Unspecified.txt" "$manifest_dir/install_manifest.txt"
metainfo=share/metainfo/org.example.jiyu.metainfo.xml
for f in bin/jiyu share/applications/jiyu.desktop share/icons/hicolor/scalable/apps/jiyu.svg "$metainfo" share/man/man1/jiyu.1; do
    [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
grep -qx 'Name=霁屿' "$prefix/share/applications/jiyu.desktop" || { echo "desktop entry is not named 霁屿"; exit 1; }
grep -q '^Comment\[zh_CN\]=' "$prefix/share/applications/jiyu.desktop" || { echo "no Chinese comment"; exit 1; }
grep -q '^Keywords\[zh_CN\]=' "$prefix/share/applications/jiyu.desktop" || { echo "no Chinese keywords"; exit 1; }
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$prefix/share/applications/jiyu.desktop"; fi
if command -v appstreamcli >/dev/null; then appstreamcli validate --no-net "$prefix/$metainfo" >/dev/null || {
    appstreamcli validate --no-net "$prefix/$metainfo"; exit 1; }; fi

cmake -DJIYU_BUILD_DIR="$manifest_dir" -DJIYU_INSTALL_PREFIX="$prefix" -P "$source/cmake/uninstall.cmake" >/dev/null
left=$(find "$prefix" -mindepth 1 | head)
[ -z "$left" ] || { echo "left behind after uninstall:"; echo "$left"; exit 1; }
echo "install round trip ok"
