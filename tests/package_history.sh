#!/usr/bin/env bash
# What the package round trip purges on its way out: the packages apt records
# as installed by the round trip's own transactions (found by the .deb files
# their command lines name, after the point the round trip started), and
# nothing another transaction installed, before or meanwhile; apt's own output
# when the history holds no such record.
#   package_history.sh PACKAGE_ROUNDTRIP_SH
set -euo pipefail
roundtrip=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

check() {
    local name=$1 expected=$2 got
    shift 2
    got=$(bash "$roundtrip" --installed-by "$@" | tr '\n' ' ')
    if [ "$got" != "$expected" ]; then
        echo "FAIL $name: expected '$expected', got '$got'"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

deb=/work/build/package/jiyu_0.1.0_amd64.deb
next=/tmp/tmp.Ab12/next/jiyu_0.1.0+roundtrip1_amd64.deb

# A run before this one, with the same .deb path: before the starting point.
cat > "$dir/history.log" <<LOG

Start-Date: 2026-12-01  10:00:00
Commandline: apt-get -q -y -o DPkg::Lock::Timeout=300 install --no-install-recommends $deb
Install: libold:amd64 (1.0, automatic), jiyu:amd64 (0.1.0)
End-Date: 2026-12-01  10:00:05
LOG
offset=$(stat -c %s "$dir/history.log")
cat >> "$dir/history.log" <<LOG

Start-Date: 2026-12-17  15:50:00
Commandline: apt-get -q -y -o DPkg::Lock::Timeout=300 install --no-install-recommends $deb
Requested-By: builder (1000)
Install: libqt6svg6:amd64 (6.4.2-1, automatic), jiyu:amd64 (0.1.0), lld-14:amd64 (1:14.0.6-12, automatic), libgcc-s1:i386 (12.2.0-14+deb12u1, automatic)
End-Date: 2026-12-17  15:50:09

Start-Date: 2026-12-17  15:51:00
Commandline: /usr/bin/unattended-upgrade
Install: linux-image-6.1.0-99-amd64:amd64 (6.1.999-1, automatic)
Upgrade: libc6:amd64 (2.36-9+deb12u13, 2.36-9+deb12u14)
End-Date: 2026-12-17  15:51:40

Start-Date: 2026-12-17  15:52:00
Commandline: apt-get install -y sl $deb.bak
Install: sl:amd64 (5.02-1)
End-Date: 2026-12-17  15:52:01

Start-Date: 2026-12-17  15:53:00
Commandline: apt-get -q -y -o DPkg::Lock::Timeout=300 install --no-install-recommends $next
Install: libextra1:amd64 (2.0, automatic)
Upgrade: jiyu:amd64 (0.1.0, 0.1.0+roundtrip1)
End-Date: 2026-12-17  15:53:04
LOG

cat > "$dir/apt-output.log" <<'LOG'
Reading package lists...
The following additional packages will be installed:
  libqt6svg6 sl
The following NEW packages will be installed:
  jiyu libqt6svg6
  sl
0 upgraded, 3 newly installed, 0 to remove and 0 not upgraded.
Need to get 1234 kB of archives.
LOG

check "our two transactions, nothing before, nothing of others meanwhile" \
    "jiyu:amd64 libextra1:amd64 libgcc-s1:i386 libqt6svg6:amd64 lld-14:amd64 " \
    "$dir/history.log" "$offset" "$dir/apt-output.log" "$deb" "$next"
check "only the install named" "jiyu:amd64 libgcc-s1:i386 libqt6svg6:amd64 lld-14:amd64 " \
    "$dir/history.log" "$offset" "$dir/apt-output.log" "$deb"
check "no record of ours in the history (rotated): apt's own output" "jiyu libqt6svg6 sl " \
    "$dir/history.log" "$(stat -c %s "$dir/history.log")" "$dir/apt-output.log" "$deb"
check "no history and no output: nothing" "" "$dir/missing.log" 0 "$dir/missing-output.log" "$deb"
[ "$failures" -eq 0 ]
