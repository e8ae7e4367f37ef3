#!/bin/sh
# Regenerates fuzz/corpus/* from the test fixture builders (and the manifest
# writer), and the sweep's seed from the ffmpeg movie kept in moviemeta.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -fPIC -I"$repo/src" -I"$repo/tests" -DJIYU_FIXTURES_DIR='""' \
    $(pkg-config --cflags Qt6Core Qt6Gui Qt6Test) \
    "$here/make-seeds.cpp" "$repo/tests/support/livephotofixtures.cpp" "$repo/src/library/manifest.cpp" -o "$tmp/make-seeds" \
    $(pkg-config --libs Qt6Core Qt6Gui Qt6Test)
QT_QPA_PLATFORM=offscreen "$tmp/make-seeds" "$here/corpus"
# The movie ffmpeg wrote, in blocks of 13 bytes.
{ printf '\000\014'; cat "$here/corpus/moviemeta/ffmpeg-h264-stss"; } >"$here/corpus/moviesweep/ffmpeg-h264-stss-blocks-13"
ls -l "$here"/corpus/*
