#!/usr/bin/env bash
# The package on a Debian 12 that has none of its dependencies: a minimal
# bookworm root (mmdebstrap, variant apt: apt and what it needs, nothing
# more), from this machine's own apt sources. There `apt-get install ./DEB`
# (without Recommends) must bring everything the program loads, linked or
# opened at run time, and the installed program must then pass the
# end-to-end scenarios. The driver's own tools (Xvfb, xdotool, ImageMagick,
# D-Bus, AT-SPI) are installed only after the program's libraries and plugins
# have been checked, so they cannot stand in for a missing dependency there.
#   package_fresh_debian.sh DEB SOURCE_DIR FIXTURES
# Exit 77 with the reason when this cannot run here (not root, no mmdebstrap,
# no network to the mirror). The root lives in a temporary folder under
# /var/tmp, its mounts in a mount namespace of its own: both are gone on exit.
set -euo pipefail
deb=$(realpath "$1") source=$(realpath "$2") fixtures=$3

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "building and entering a Debian root needs root"
for tool in mmdebstrap unshare chroot; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh test installs mmdebstrap)"
done
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -f "$sources" ] || skip "no apt sources on this machine to build the Debian root from"

root=$(mktemp -d /var/tmp/jiyu-fresh-debian.XXXXXX)
trap 'rm -rf --one-file-system "$root"' EXIT

echo "== a minimal Debian 12 root"
if ! mmdebstrap --quiet --variant=apt bookworm "$root" "$sources" > "$root.log" 2>&1; then
    tail -n 5 "$root.log"; rm -f "$root.log"
    skip "mmdebstrap cannot build a Debian 12 root here (no network to the mirror?)"
fi
rm -f "$root.log"
mkdir -p "$root/tmp/fresh/fixtures"
cp "$deb" "$root/tmp/fresh/jiyu.deb"
cp -r "$source/tests/e2e" "$root/tmp/fresh/e2e"
cp "$fixtures/test.JPG" "$fixtures/test.mov" "$root/tmp/fresh/fixtures/"
cp /etc/resolv.conf "$root/etc/resolv.conf"

cat > "$root/tmp/fresh/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
apt=(apt-get -q -y -o DPkg::Lock::Timeout=60)
fail() { echo "FAIL: $*"; exit 1; }
before=$(dpkg-query -W | wc -l)
# mmdebstrap leaves no package lists behind.
"${apt[@]}" update > /tmp/fresh/update.log 2>&1 || { tail -n 5 /tmp/fresh/update.log; echo "SKIP: apt-get update fails in the Debian root"; exit 77; }

echo "== apt-get install ./jiyu.deb (no Recommends)"
"${apt[@]}" install --no-install-recommends /tmp/fresh/jiyu.deb > /tmp/fresh/install.log 2>&1 \
    || { cat /tmp/fresh/install.log; fail "apt-get install failed"; }
echo "apt brought in $(( $(dpkg-query -W | wc -l) - before - 1 )) packages besides jiyu"

# Everything the program links or loads by name, and what each of those
# links, is there. The plugins are the ones the flow uses: Qt's X11 platform,
# the SVG icon engine and image format; GStreamer's playbin and
# videoconvertscale (base), app sink (base), qtdemux (good), libav decoders.
lib=/usr/lib/x86_64-linux-gnu
loaded=(/usr/bin/jiyu
        "$lib/libavcodec.so.59" "$lib/libavutil.so.57"
        "$lib/libgobject-2.0.so.0" "$lib/libgstreamer-1.0.so.0" "$lib/libgstapp-1.0.so.0" "$lib/libgstvideo-1.0.so.0"
        "$lib/qt6/plugins/platforms/libqxcb.so" "$lib/qt6/plugins/iconengines/libqsvgicon.so"
        "$lib/qt6/plugins/imageformats/libqsvg.so"
        "$lib/gstreamer-1.0/libgstplayback.so" "$lib/gstreamer-1.0/libgstvideoconvertscale.so"
        "$lib/gstreamer-1.0/libgstapp.so" "$lib/gstreamer-1.0/libgstisomp4.so" "$lib/gstreamer-1.0/libgstlibav.so")
for file in "${loaded[@]}"; do
    [ -e "$file" ] || fail "$file is not installed"
    if ldd "$file" | grep 'not found'; then fail "$file misses libraries (above)"; fi
done
[ -e /usr/share/qt6/translations/qtbase_zh_CN.qm ] || fail "Qt's Chinese translations are not installed"
compgen -G '/usr/share/fonts/opentype/noto/NotoSansCJK-*.ttc' >/dev/null || fail "no Noto Sans CJK font is installed"
echo "the program's libraries, plugins, translations and font are all there"

echo "== the end-to-end driver's tools"
"${apt[@]}" install --no-install-recommends xvfb xauth xdotool x11-utils imagemagick \
    python3-pyatspi gir1.2-atspi-2.0 at-spi2-core dbus-daemon > /tmp/fresh/tools.log 2>&1 \
    || { cat /tmp/fresh/tools.log; fail "installing the driver's tools failed"; }

echo "== end to end, /usr/bin/jiyu"
bash /tmp/fresh/e2e/run-e2e.sh test /usr/bin/jiyu /tmp/fresh/fixtures \
    verify_play_save_quit keyboard_chinese_sheet_quiet_run
INSIDE

# Mounts made here stay in this namespace and vanish with it.
unshare --mount --propagation private bash -euc '
    r=$1
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    mount --bind /dev "$r/dev"
    mount --bind /dev/pts "$r/dev/pts"
    mount -t tmpfs tmpfs "$r/dev/shm"
    mount -t tmpfs tmpfs "$r/run"
    exec chroot "$r" /bin/bash /tmp/fresh/inside.sh
' _ "$root" || { status=$?; [ "$status" -eq 77 ] && skip "see above"; fail "the package does not run on a fresh Debian 12"; }
echo "fresh Debian 12 ok"
