#!/usr/bin/env bash
# Builds the Debian package jiyu_<version>_amd64.deb from the source tree, in
# a build folder made afresh, with Debian's hardening flags; the version is the
# CMake project version.
#   scripts/package.sh [OUTPUT_DIR]      (default: build/package)
# Prints the package's path as its last line. Needs the build dependencies
# (scripts/deps.sh run) and dpkg-dev.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/package}" && cd "${1:-$root/build/package}" && pwd)
build="$out/build"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

rm -rf "$build"
rm -f "$out"/jiyu_*.deb

# The flags dpkg-buildpackage would give (optimisation, stack protector,
# _FORTIFY_SOURCE, format checks, RELRO and immediate binding), less -g: the
# packaged program is stripped. CMake reads CXXFLAGS and LDFLAGS from the
# environment on a first configure; CPPFLAGS it does not, so they join CXXFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
CXXFLAGS="$(cd "$root" && dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJIYU_BUILD_TESTS=OFF \
      -DJIYU_DEB_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs" --target jiyu
(cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null)
deb=$(find "$build/cpack" -maxdepth 1 -name 'jiyu_*_amd64.deb' -print -quit)
[ -n "$deb" ] || { echo "cpack made no jiyu_*_amd64.deb" >&2; exit 1; }
mv "$deb" "$out/"
echo "$out/$(basename "$deb")"
