#!/usr/bin/env bash
# save-exfat: the save as the app does it (bench_save --after-verify: the pair
# verified first, then the save from the authorization request to the
# completion) of the real pair onto a USB stick's usual file system, exFAT
# through exfat-fuse on a loop device, into a library an earlier process saved
# another pair into; against cp of the same two files onto that file system
# followed by sync. The sources are on the build tree's disk. The two run in
# turn and the ratio is the median of the ratios taken pair by pair, as
# paired_ms does, so that a machine whose load drifts still gives a fair one.
# Needs root (the loop device and the mount) and FUSE; says why when it
# cannot run.
set -euo pipefail
build=$1
fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/lib.sh"

runs=9
save="$build/bench/bench_save"
real_pair save-exfat

not_measured() {
    echo "save-exfat: not measured: $*" >&2
    exit 0
}
[ "$(id -u)" -eq 0 ] || not_measured "needs root (a loop device and a FUSE mount)"
[ -c /dev/fuse ] || not_measured "no FUSE (/dev/fuse)"
for tool in losetup mkfs.exfat mount.exfat-fuse; do
    command -v "$tool" >/dev/null || not_measured "no $tool (packages exfatprogs, exfat-fuse)"
done

work=$(mktemp -d "$build/bench-save-exfat.XXXXXX")
disk=$work/disk
device=
cleanup() {
    if mountpoint -q "$disk"; then umount "$disk" || umount -l "$disk"; fi
    [ -z "$device" ] || losetup -d "$device"
    rm -rf "$work"
}
trap cleanup EXIT
# The libraries' bookkeeping on this machine goes with them.
export XDG_STATE_HOME="$work/state"
cp "$fixtures/test.JPG" "$fixtures/test.mov" "$work/"
# A small pair of other bytes for the earlier save: a JPEG and a QuickTime
# movie by their first bytes.
{ printf '\xff\xd8\xff\xe0'; head -c 2044 /dev/urandom; } > "$work/tiny.JPG"
{ printf '\x00\x00\x00\x10ftyp'; head -c 4088 /dev/urandom; } > "$work/tiny.MOV"

truncate -s 1G "$work/exfat.img"
device=$(losetup --find --show "$work/exfat.img" 2>/dev/null) || not_measured "no loop device"
mkfs.exfat "$device" >/dev/null
mkdir "$disk"
mount.exfat-fuse "$device" "$disk" 2>/dev/null || not_measured "exfat-fuse could not mount (FUSE refused)"

verifier=()
if ! "$save" "$disk/probe-library" "$work/test.JPG" "$work/test.mov" 2>/dev/null; then
    echo "save-exfat: the reader does not verify the real pair in this build; saving without the check" >&2
    verifier=(--any-verifier)
fi
rm -rf "$disk/probe-library"

ours=() base=() ratios=()
for ((i = 0; i < runs; i++)); do
    "$save" "$disk/lib-$i" "$work/tiny.JPG" "$work/tiny.MOV" --any-verifier >/dev/null
    sync
    out=$("$save" "$disk/lib-$i" "$work/test.JPG" "$work/test.mov" "${verifier[@]}" --after-verify)
    ours+=($(awk '/^ms / { printf "%d", $2 * 1e6 }' <<<"$out"))
    mkdir "$disk/cp-$i"
    sync
    start=$(date +%s%N)
    cp "$work/test.JPG" "$work/test.mov" "$disk/cp-$i/" && sync
    end=$(date +%s%N)
    base+=($(( end - start )))
    ratios+=($(awk -v a="${ours[-1]}" -v b="${base[-1]}" 'BEGIN { printf "%.6f", (b > 0) ? a / b : 0 }'))
    rm -rf "$disk/lib-$i" "$disk/cp-$i"
done
ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }')
echo "save-exfat: ours $(median "${ours[@]}") ms, cp+sync $(median "${base[@]}") ms, ratio $ratio (target <= 1.5; exFAT through exfat-fuse)"
