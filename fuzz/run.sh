#!/bin/sh
# Fuzzes one target for a given time, starting from the committed seeds, the
# regression inputs and (when present) slices of the real iPhone pair.
#
#   fuzz/run.sh makernote|moviemeta|moviesweep|bitstream|frameguard|still|manifest SECONDS [extra libFuzzer options]
# Working corpus and crash artifacts stay under <repo>/build-fuzz.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
out=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
target=${1:?usage: run.sh makernote|moviemeta|moviesweep|bitstream|frameguard|still|manifest SECONDS}
seconds=${2:?usage: run.sh makernote|moviemeta|moviesweep|bitstream|frameguard|still|manifest SECONDS}
shift 2

case $target in makernote|moviemeta|moviesweep|bitstream|frameguard|still|manifest) ;; *) echo "run.sh: unknown target $target" >&2; exit 2 ;; esac

"$here/build-and-replay.sh" "$out" >/dev/null
"$here/add-real-seeds.sh" "$out" || true

work="$out/corpus/$target"
artifacts="$out/artifacts/$target/"
mkdir -p "$work" "$artifacts"
dirs="$work $here/corpus/$target"
[ -d "$here/regressions/$target" ] && dirs="$dirs $here/regressions/$target"
[ -d "$out/seeds/$target" ] && dirs="$dirs $out/seeds/$target"

# New inputs land in the first directory, the working corpus.
# shellcheck disable=SC2086
exec "$out/fuzz_$target" -max_total_time="$seconds" -max_len=300000 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$@" $dirs
