#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, skipping those already there.
# Usage: scripts/deps.sh run|test
set -euo pipefail

runtime=(
    libqt6widgets6 qt6-qpa-plugins qt6-wayland qt6-translations-l10n
    libqt6svg6 qt6-gtk-platformtheme qt6-xdgdesktopportal-platformtheme
    fonts-noto-cjk
    libgstreamer1.0-0 libgstreamer-plugins-base1.0-0
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
    libavcodec59 libavutil57 libjpeg62-turbo
    libsqlite3-0 libssl3 libfontconfig1
)
build=(
    cmake ninja-build g++ pkg-config dpkg-dev
    qt6-base-dev libgl-dev libvulkan-dev
    libavcodec-dev libavutil-dev libjpeg62-turbo-dev libsqlite3-dev libssl-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libfontconfig-dev libxcb1-dev
)
testing=(
    xvfb xauth xdotool x11-utils imagemagick openbox
    ffmpeg libimage-exiftool-perl
    clang-14 libclang-rt-14-dev
    python3-pyatspi gir1.2-atspi-2.0 at-spi2-core dbus-daemon
    desktop-file-utils appstream lintian mmdebstrap
    syncthing python3 stress-ng
    e2fsprogs util-linux btrfs-progs xfsprogs exfatprogs exfat-fuse ntfs-3g fuse3
    sshfs openssh-client openssh-server
    gnome-shell mutter gjs nautilus xwayland gnome-settings-daemon xdg-desktop-portal-gnome
)

case "${1:-}" in
    run) wanted=("${runtime[@]}" "${build[@]}") ;;
    test) wanted=("${runtime[@]}" "${build[@]}" "${testing[@]}") ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Other apt runs on the machine may hold the dpkg lock for a while: wait for it.
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
