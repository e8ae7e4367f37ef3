#!/usr/bin/env bash
# The Debian package end to end: built from the tree by scripts/package.sh,
# checked by lintian, installed with apt (without Recommends, so that Depends
# alone must be enough), the installed /usr/bin/jiyu driven through the
# end-to-end scenarios on the real pair, upgraded to a later version, purged,
# and then nothing of it may be left; then installed and run again in a fresh
# Debian 12 root that has none of its dependencies (package_fresh_debian.sh).
#   package_roundtrip.sh SOURCE_DIR WORK_DIR FIXTURES [sanitize]
# Exit 77 with the reason when apt cannot install here. Whatever happens, the
# package and the packages apt records it installed for it are purged again on
# the way out; a package something else installed meanwhile (an unattended
# upgrade, another user) stays.
#   package_roundtrip.sh --installed-by HISTORY_LOG OFFSET APT_OUTPUT DEB...
# prints what the first form would purge, from a history log (read from byte
# OFFSET) and apt's saved output (tests/package_history.sh).
set -euo pipefail

# The packages apt's history records as installed by the transactions whose
# command line names one of the given .deb files, read from byte `offset` on:
# their "Install:" lines, "name:arch (version[, automatic])" each.
apt_history_installs() {
    local history=$1 offset=$2
    shift 2
    [ -f "$history" ] || return 0
    tail -c +"$((offset + 1))" "$history" | JIYU_DEBS="$(printf '%s\n' "$@")" awk '
        BEGIN { n = split(ENVIRON["JIYU_DEBS"], deb, "\n") }
        /^Start-Date:/ { ours = 0 }
        /^Commandline:/ { for (i = 1; i <= n; ++i) if (deb[i] != "" && index($0 " ", " " deb[i] " ")) ours = 1 }
        ours && /^Install:/ {
            line = substr($0, 10)
            while (match(line, /[^ ,()]+ \([^)]*\)/)) {
                entry = substr(line, RSTART, RLENGTH)
                sub(/ .*/, "", entry)
                print entry
                line = substr(line, RSTART + RLENGTH)
            }
        }'
}

# The packages apt said it would newly install, from its saved output.
apt_output_installs() {
    [ -f "$1" ] || return 0
    awk '/^The following NEW packages will be installed:/ { listed = 1; next }
         listed && /^  / { for (i = 1; i <= NF; ++i) print $i; next }
         { listed = 0 }' "$1"
}

# What the install brought in: what the history records for our own
# transactions, else (a log rotated or not written) what apt said it installed.
installed_by_us() {
    local history=$1 offset=$2 output=$3
    shift 3
    local found
    found=$(apt_history_installs "$history" "$offset" "$@")
    [ -n "$found" ] || found=$(apt_output_installs "$output")
    [ -z "$found" ] || printf '%s\n' "$found" | sort -u
}

if [ "${1:-}" = --installed-by ]; then
    shift
    installed_by_us "$@"
    exit 0
fi

source=$1 work=$2 fixtures=$3 build_kind=${4:-plain}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$build_kind" = sanitize ] && skip "the package is built and tested once, by the plain build"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
else
    skip "installing with apt needs root or sudo without a password"
fi
. /etc/os-release
[ "${ID:-}" = debian ] && [ "${VERSION_ID:-}" = 12 ] || skip "the package is for Debian 12; this is ${PRETTY_NAME:-unknown}"
for tool in apt-get dpkg-deb dpkg-buildflags lintian; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh test installs it)"
done
[ -f "$fixtures/test.JPG" ] && [ -f "$fixtures/test.mov" ] || skip "the real Live Photo pair is not at $fixtures"
if [ -n "$(dpkg-query -W -f='${db:Status-Status}' jiyu 2>/dev/null | grep -v '^not-installed$' || true)" ]; then
    skip "a jiyu package is already on this machine; the round trip would replace it and then purge it"
fi

apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=300)
history=/var/log/apt/history.log
# Our transactions are those written after this point that name our .deb files.
history_offset=$(stat -c %s "$history" 2>/dev/null || echo 0)
installed_debs=()
state=$(mktemp -d)

# Of what our install brought in, what may go: still installed, still marked
# as installed automatically (something that asked for it by name since keeps
# it), and not needed by anything outside the list, which apt would remove
# with it.
purgeable() {
    local candidates=("$@") keep=() p native
    # apt's history qualifies every name with an architecture, "all" packages'
    # with the native one, which dpkg-query does not match: names of the
    # native architecture go without it.
    native=$(dpkg --print-architecture)
    for p in "${candidates[@]}"; do
        p=${p%:"$native"}
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ] || continue
        [ -n "$(apt-mark showauto "$p" 2>/dev/null)" ] || { echo "keeping $p: marked as installed by hand since" >&2; continue; }
        keep+=("$p")
    done
    [ ${#keep[@]} -gt 0 ] || return 0
    local names
    # apt's simulated purge of a set: every package it would remove, without architecture.
    removed_by() { apt-get -s purge "$@" 2>/dev/null | awk '$1 == "Purg" || $1 == "Remv" { sub(/:.*/, "", $2); print $2 }' | sort -u; }
    names=$(printf '%s\n' "${keep[@]}" | sed 's/:.*//' | sort -u)
    local _
    for _ in 1 2 3; do
        if [ -z "$(comm -23 <(removed_by "${keep[@]}") <(echo "$names"))" ]; then
            printf '%s\n' "${keep[@]}"
            return 0
        fi
        local next=()
        for p in "${keep[@]}"; do
            if [ -n "$(comm -23 <(removed_by "$p") <(echo "$names"))" ]; then
                echo "keeping $p: something installed meanwhile needs it" >&2
            else
                next+=("$p")
            fi
        done
        keep=("${next[@]}")
        [ ${#keep[@]} -gt 0 ] || return 0
        names=$(printf '%s\n' "${keep[@]}" | sed 's/:.*//' | sort -u)
    done
    echo "keeping ${keep[*]}: apt would remove more with them" >&2
}

cleanup() {
    local status=$?
    if [ -n "$(dpkg-query -W -f='${db:Status-Status}' jiyu 2>/dev/null | grep -v '^not-installed$' || true)" ]; then
        "${apt[@]}" purge jiyu >/dev/null || status=1
    fi
    # What apt recorded it installed for the package goes too, and only that.
    if [ ${#installed_debs[@]} -gt 0 ]; then
        local ours added
        mapfile -t ours < <(installed_by_us "$history" "$history_offset" "$state/install.log" "${installed_debs[@]}" \
                                | grep -v '^jiyu\(:.*\)\?$' || true)
        [ ${#ours[@]} -eq 0 ] || added=$(purgeable "${ours[@]}" | tr '\n' ' ')
        if [ -n "${added:-}" ] && [ -n "${added// /}" ]; then
            echo "purging what the install brought in: $added"
            # shellcheck disable=SC2086
            "${apt[@]}" purge $added >/dev/null || status=1
        fi
    fi
    rm -rf "$state"
    exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== build"
deb=$("$source/scripts/package.sh" "$work" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "jiyu_${version}_amd64.deb" ] || fail "package file $(basename "$deb") does not carry version $version"
project_version=$(sed -n 's/^project(jiyu VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ "$version" = "$project_version" ] || fail "package version $version is not the project version $project_version"

echo "== lintian"
# Errors and warnings fail; info and pedantic tags are shown. As root it runs
# as nobody (lintian warns against root), on a copy, with its temporary files
# in a folder of its own.
lint_dir="$state/lint"
mkdir "$lint_dir"
cp "$deb" "$lint_dir/"
lint=(env)
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null && id -u nobody >/dev/null 2>&1; then
    chmod 755 "$state"
    chown -R nobody "$lint_dir"
    lint=(runuser -u nobody -- env)
fi
lint=$("${lint[@]}" HOME="$lint_dir" TMPDIR="$lint_dir" lintian --fail-on error,warning --info --pedantic \
           "$lint_dir/$(basename "$deb")" 2>&1) || { echo "$lint"; fail "lintian reports errors or warnings"; }
echo "${lint:-lintian: no tags}"

echo "== contents"
# No maintainer scripts: nothing runs at install, upgrade or removal that could
# touch a user's files. Everything lies under /usr.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "control archive holds more than control and md5sums: $control"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^\.\?$' > "$state/paths"
if grep -v '^/usr\(/\|$\)' "$state/paths"; then fail "the package installs outside /usr (above)"; fi
for path in /usr/bin/jiyu /usr/share/applications/jiyu.desktop /usr/share/icons/hicolor/scalable/apps/jiyu.svg \
            /usr/share/metainfo/org.example.jiyu.metainfo.xml /usr/share/man/man1/jiyu.1.gz \
            /usr/share/doc/jiyu/copyright /usr/share/doc/jiyu/changelog.gz; do
    grep -qx "$path" "$state/paths" || fail "the package lacks $path"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/jiyu/changelog.gz | zcat | head -n 1 | grep -q "^jiyu ($version) " \
    || fail "the changelog's newest entry is not $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$source/packaging/deb/copyright" \
    || fail "the copyright file is not in the machine-readable format"
# Which of the package's paths exist before it is installed: after the purge
# exactly these, and no other, may exist.
while read -r path; do [ -e "$path" ] && echo "$path"; done < "$state/paths" > "$state/existing-before" || true

echo "== apt-get install"
# Fetch what is missing first, so that a machine that cannot reach the
# mirror skips rather than fails; an apt whose lists are stale gets one update.
if ! "${apt[@]}" install --no-install-recommends --download-only "$deb" > "$state/download.log" 2>&1; then
    "${apt[@]}" update >/dev/null 2>&1 || true
    if ! "${apt[@]}" install --no-install-recommends --download-only "$deb" > "$state/download.log" 2>&1; then
        if grep -q "^E: Unable to correct problems\|^E: Unmet dependencies\|but it is not installable\|but it is not going to be installed" "$state/download.log"; then
            cat "$state/download.log"; fail "apt cannot satisfy the package's dependencies on Debian 12"
        fi
        tail -n 5 "$state/download.log"
        skip "apt cannot download the package's dependencies here (no network to the Debian mirror?)"
    fi
fi
installed_debs+=("$deb")
"${apt[@]}" install --no-install-recommends "$deb" > "$state/install.log" 2>&1 || { cat "$state/install.log"; fail "apt-get install failed"; }
[ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' jiyu)" = "installed $version" ] || fail "jiyu $version is not installed after apt-get install"
dpkg -L jiyu | grep -qx /usr/bin/jiyu || fail "dpkg -L jiyu does not list /usr/bin/jiyu"
if ldd /usr/bin/jiyu | grep 'not found'; then fail "the installed program misses libraries (above)"; fi

echo "== end to end, installed /usr/bin/jiyu"
# The whole flow (choose, verify, play, press and hold, save, quit), and the
# keyboard run that checks Qt's own texts are Chinese and that nothing is printed.
e2e_status=0
bash "$source/tests/e2e/run-e2e.sh" test /usr/bin/jiyu "$fixtures" \
    verify_play_save_quit keyboard_chinese_sheet_quiet_run || e2e_status=$?
[ "$e2e_status" -eq 77 ] && skip "the end-to-end driver cannot run here (reason above)"
[ "$e2e_status" -eq 0 ] || fail "the installed program failed the end-to-end scenarios"

echo "== upgrade"
# The same files as a later version: apt replaces the package in place.
mkdir "$state/next"
dpkg-deb -R "$deb" "$state/next/root"
sed -i "s/^Version: .*/Version: ${version}+roundtrip1/" "$state/next/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$state/next/root" "$state/next/jiyu_${version}+roundtrip1_amd64.deb" >/dev/null
installed_debs+=("$state/next/jiyu_${version}+roundtrip1_amd64.deb")
"${apt[@]}" install --no-install-recommends "$state/next/jiyu_${version}+roundtrip1_amd64.deb" > "$state/upgrade.log" 2>&1 \
    || { cat "$state/upgrade.log"; fail "upgrading to ${version}+roundtrip1 failed"; }
[ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' jiyu)" = "installed ${version}+roundtrip1" ] || fail "the upgrade did not take"

echo "== apt-get purge"
"${apt[@]}" purge jiyu > "$state/purge.log" 2>&1 || { cat "$state/purge.log"; fail "apt-get purge jiyu failed"; }
[ "$(dpkg-query -W -f='${db:Status-Status}' jiyu 2>/dev/null || echo not-installed)" = not-installed ] \
    || fail "dpkg still knows jiyu after the purge"
while read -r path; do [ -e "$path" ] && echo "$path"; done < "$state/paths" > "$state/existing-after" || true
if ! diff -u "$state/existing-before" "$state/existing-after"; then
    fail "the purge left the package's files or folders behind (+ lines above)"
fi
if compgen -G '/var/lib/dpkg/info/jiyu.*' >/dev/null; then fail "dpkg's records of jiyu are left: $(echo /var/lib/dpkg/info/jiyu.*)"; fi
echo "installed, run, upgraded and purged on this machine"

# This machine has every dependency already (scripts/deps.sh), so the run
# above cannot tell a missing one; a Debian 12 root with none of them can.
"${as_root[@]}" bash "$source/tests/package_fresh_debian.sh" "$deb" "$source" "$fixtures"
echo "package round trip ok: $(basename "$deb")"
