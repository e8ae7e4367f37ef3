#!/bin/sh
# Regenerates fuzz/corpus/{makernote,moviemeta,bitstream} from the test fixture builders.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -fPIC -I"$repo/src" -I"$repo/tests" -DJIYU_FIXTURES_DIR='""' \
    $(pkg-config --cflags Qt6Core Qt6Gui Qt6Test) \
    "$here/make-seeds.cpp" "$repo/tests/support/livephotofixtures.cpp" -o "$tmp/make-seeds" \
    $(pkg-config --libs Qt6Core Qt6Gui Qt6Test)
QT_QPA_PLATFORM=offscreen "$tmp/make-seeds" "$here/corpus"
ls -l "$here/corpus/makernote" "$here/corpus/moviemeta" "$here/corpus/bitstream"
