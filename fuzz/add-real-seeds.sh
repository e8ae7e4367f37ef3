#!/bin/sh
# Adds seeds cut from the real iPhone pair, when it is present, under
# BUILD_DIR/seeds (never into the repository): the photo's first 256 KiB (for
# the still decoder behind its three selector bytes) and the movie's top-level
# atoms other than `mdat` (ftyp, wide, moov).
#
#   fuzz/add-real-seeds.sh [BUILD_DIR] [FIXTURES_DIR]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
out=${1:-$repo/build-fuzz}
fixtures=${2:-$repo/../shared/fixtures/iphone-live-photo}

if [ ! -f "$fixtures/test.JPG" ] || [ ! -f "$fixtures/test.mov" ]; then
    echo "add-real-seeds: no real pair in $fixtures; skipped" >&2
    exit 0
fi
mkdir -p "$out/seeds/makernote" "$out/seeds/moviemeta" "$out/seeds/still"
head -c 262144 "$fixtures/test.JPG" >"$out/seeds/makernote/real-photo-head"
{ printf '\000\000\005'; head -c 262144 "$fixtures/test.JPG"; } >"$out/seeds/still/real-photo-head"
python3 - "$fixtures/test.mov" "$out/seeds/moviemeta/real-movie-moov" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out, pos = b'', 0
while pos + 8 <= len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if size == 1:
        size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
    if size == 0:
        size = len(data) - pos
    if size < 8:
        break
    if kind != b'mdat':
        out += data[pos:pos + size]
    pos += size
open(sys.argv[2], 'wb').write(out)
PY
