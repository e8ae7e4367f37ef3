# Shared by bench/lines/*.sh: timing of whole processes.

# median_ms RUNS CMD...: runs CMD once to warm caches, then RUNS times, and
# prints the median wall time in milliseconds (three decimals).
median_ms() {
    local runs=$1; shift
    "$@" >/dev/null 2>&1 || { echo "benchmark command failed: $*" >&2; return 1; }
    local times=() start end
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(( end - start )))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f\n", m / 1e6 }'
}

# median NS...: the median of wall times in nanoseconds, in milliseconds
# (three decimals).
median() {
    printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f\n", m / 1e6 }'
}

# ratio OURS BASELINE
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", (b > 0) ? a / b : 0 }'
}

# real_pair LINE: sets $photo and $movie to the real pair in $fixtures; when
# it is not there, says so for LINE and ends the script (the line is left out).
real_pair() {
    photo=$fixtures/test.JPG
    movie=$fixtures/test.mov
    [ -f "$photo" ] && [ -f "$movie" ] || { echo "$1: not measured: no real pair in $fixtures" >&2; exit 0; }
}

# virtual_desktop: starts Xvfb on a free display (it picks the number itself)
# with an empty HOME, exports what a Qt program needs to run on it, and stops
# it when the script exits. Sets $home.
virtual_desktop() {
    home=$(mktemp -d)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$home/.display" >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
    for _ in $(seq 100); do [ -s "$home/.display" ] && break; sleep 0.1; done
    [ -s "$home/.display" ] || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=:$(head -n1 "$home/.display") QT_QPA_PLATFORM=xcb HOME=$home XDG_RUNTIME_DIR=$home
}

# paired_ms RUNS OURS BASE [PREPARE]: runs the commands OURS and BASE (each
# one word: a program or a shell function) once each to warm caches, then
# RUNS times in turn, OURS BASE OURS BASE ..., and prints "OURS_MS BASE_MS
# RATIO": the medians of each side's wall times and the median of the
# ratios taken pair by pair, so that a machine whose speed drifts during the
# run still gives a fair ratio. PREPARE, when given, runs untimed before each
# run of OURS.
paired_ms() {
    local runs=$1 ours=$2 base=$3 prepare=${4:-}
    local a=() b=() r=() start end ta tb
    [ -z "$prepare" ] || "$prepare" >/dev/null 2>&1
    "$ours" >/dev/null 2>&1 || { echo "benchmark command failed: $ours" >&2; return 1; }
    "$base" >/dev/null 2>&1 || { echo "benchmark command failed: $base" >&2; return 1; }
    for ((i = 0; i < runs; i++)); do
        [ -z "$prepare" ] || "$prepare" >/dev/null 2>&1
        start=$(date +%s%N); "$ours" >/dev/null 2>&1; end=$(date +%s%N); ta=$(( end - start ))
        start=$(date +%s%N); "$base" >/dev/null 2>&1; end=$(date +%s%N); tb=$(( end - start ))
        a+=("$ta"); b+=("$tb"); r+=($(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.6f", (b > 0) ? a / b : 0 }'))
    done
    local med='{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf fmt, m / div }'
    printf '%s %s %s\n' \
        "$(printf '%s\n' "${a[@]}" | sort -n | awk -v fmt='%.3f' -v div=1e6 "$med")" \
        "$(printf '%s\n' "${b[@]}" | sort -n | awk -v fmt='%.3f' -v div=1e6 "$med")" \
        "$(printf '%s\n' "${r[@]}" | sort -g | awk -v fmt='%.2f' -v div=1 "$med")"
}
