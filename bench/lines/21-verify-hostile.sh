#!/usr/bin/env bash
# verify-hostile-still: the full check of a 40000x40000 progressive JPEG that
# carries the real photo's EXIF (so its identifier matches the real movie),
# made here in a temporary folder: wall time of the check and peak resident
# memory above what the process held before it, in a process that has
# verified the real pair before (cold: the first check of the process, which
# also loads libavcodec).
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

real_pair verify-hostile-still

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$photo" "$tmp/hostile.jpg" <<'PY'
import struct, sys
src = open(sys.argv[1], 'rb').read()
# The real EXIF segment (the first APP1 with "Exif\0\0").
pos, app1 = 2, b''
while pos + 4 <= len(src) and src[pos] == 0xFF and src[pos + 1] != 0xDA:
    length = struct.unpack('>H', src[pos + 2:pos + 4])[0]
    if src[pos + 1] == 0xE1 and src[pos + 4:pos + 10] == b'Exif\0\0':
        app1 = src[pos:pos + 2 + length]
        break
    pos += 2 + length
w = h = 40000
out = bytearray(b'\xff\xd8') + app1
out += b'\xff\xdb' + struct.pack('>H', 67) + b'\0' + b'\x01' * 64
out += b'\xff\xc2' + struct.pack('>HBHHB', 17, 8, h, w, 3) + bytes([1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0])
# One DC code, "0", for a zero difference: one bit per block.
out += b'\xff\xc4' + struct.pack('>H', 20) + b'\0' + bytes([1] + [0] * 15) + b'\0'
out += b'\xff\xda' + struct.pack('>HB', 12, 3) + bytes([1, 0, 2, 0, 3, 0, 0, 0, 0])
blocks = (w // 16) * 2 * (h // 16) * 2 * 3 // 2
out += bytes((blocks + 7) // 8) + b'\xff\xd9'
open(sys.argv[2], 'wb').write(out)
PY
size=$(awk -v b="$(stat -c %s "$tmp/hostile.jpg")" 'BEGIN { printf "%.1f", b / 1048576 }')
warm=$("$build/bench/bench_verify" --refused "$tmp/hostile.jpg" "$movie" "$photo" "$movie") || { echo "verify-hostile-still: the hostile still was verified" >&2; exit 1; }
cold=$("$build/bench/bench_verify" --refused "$tmp/hostile.jpg" "$movie") || { echo "verify-hostile-still: the hostile still was verified" >&2; exit 1; }
field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$2"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
answer=$(sed -n 's/^answer //p' <<<"$warm")
echo "verify-hostile-still: $(field refused-ms "$warm") ms, peak +$(mb "$(field extra-peak-kib "$warm")") MB (cold: $(field refused-ms "$cold") ms, +$(mb "$(field extra-peak-kib "$cold")") MB), answer \"$answer\" ($size MB file; target < 1000 ms, < 200 MB extra)"
