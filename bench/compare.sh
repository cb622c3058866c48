#!/usr/bin/env bash
# spiral_forward against its floors, whole process: wall time (hyperfine), instructions
# executed (callgrind) and peak resident memory (GNU time). spiral_floor is linked like the
# program and only prints five fixed lines; spiral_floor_region also opens one empty parallel
# region, so at the default thread count the thread start-up can be told apart from the work.
# A measurement, not a test: it exits non-zero when a tool or a program fails, never because a
# target is missed. From the repo root, after `cmake --workflow --preset bench`:
#   bench/compare.sh
# RUNS (default 400) timed runs per program and part, IR_RUNS (3), RSS_RUNS (15).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=build/bench
program=$build/spiral_forward
floor=$build/spiral_floor
region=$build/spiral_floor_region
out=$build/compare
rounds=4
per_round=$(((${RUNS:-400} + rounds - 1) / rounds))
runs=$((per_round * rounds))
ir_runs=${IR_RUNS:-3}
rss_runs=${RSS_RUNS:-15}

missing=()
command -v hyperfine >/dev/null || missing+=("hyperfine (Debian package hyperfine)")
command -v valgrind >/dev/null || missing+=("valgrind (Debian package valgrind)")
/usr/bin/time --version 2>&1 | grep -q 'GNU Time' || missing+=("GNU time as /usr/bin/time (Debian package time)")
command -v jq >/dev/null || missing+=("jq, to read hyperfine's JSON (Debian package jq)")
if ((${#missing[@]})); then
    printf 'compare.sh: missing tool: %s\n' "${missing[@]}" >&2
    exit 2
fi
for binary in "$program" "$floor" "$region"; do
    if [[ ! -x $binary ]]; then
        echo "compare.sh: no $binary; build it with: cmake --workflow --preset bench" >&2
        exit 2
    fi
done
mkdir -p "$out"

median() { sort -g | awk 'BEGIN { OFMT = CONVFMT = "%.10g" } { v[NR] = $1 } END { if (!NR) exit 1; print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"%$1\", $2 }"; }
grouped() { awk -v n="$1" 'BEGIN { s = n < 0 ? "-" : ""; n = n < 0 ? -n : n; t = sprintf("%.0f", n)
    while (length(t) > 3) { r = "," substr(t, length(t) - 2) r; t = substr(t, 1, length(t) - 3) }
    print s t r }'; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"missed\" }"; }

# Median wall time in ms of each program. The runs are split over rounds of alternating order,
# so a drift of the machine's load during the measurement falls on every program alike.
# Usage: wall_ms TAG ENV_ARGS... -- PROGRAMS...
wall_ms() {
    local tag=$1 r p
    shift
    local envargs=()
    while [[ $1 != -- ]]; do envargs+=("$1"); shift; done
    shift
    local programs=("$@") order
    for ((r = 0; r < rounds; ++r)); do
        order=()
        for p in "${programs[@]}"; do
            if ((r % 2)); then order=("$p" "${order[@]}"); else order+=("$p"); fi
        done
        # Its outlier warnings on a busy machine go to the log; the log is shown if it fails.
        if ! env "${envargs[@]}" hyperfine --shell=none --style none --warmup 20 --runs "$per_round" \
            --export-json "$out/$tag.$r.json" "${order[@]}" >/dev/null 2>"$out/$tag.$r.log"; then
            cat "$out/$tag.$r.log" >&2
            exit 1
        fi
    done
    for p in "${programs[@]}"; do
        jq -r --arg c "$p" '.results[] | select(.command == $c) | .times[] * 1000' "$out/$tag".*.json | median
    done
}

# Median total instructions (Ir) of the whole process on one thread; the profiles stay in
# $out for callgrind_annotate.
instructions() {
    local binary=$1 name i
    name=$(basename "$binary")
    for ((i = 0; i < ir_runs; ++i)); do
        if ! env OMP_NUM_THREADS=1 valgrind --tool=callgrind --callgrind-out-file="$out/$name.$i.callgrind" \
            "$binary" >/dev/null 2>"$out/$name.valgrind.log"; then
            cat "$out/$name.valgrind.log" >&2
            exit 1
        fi
        awk '/^(summary|totals):/ { print $2; exit }' "$out/$name.$i.callgrind"
    done | median
}

# Median peak resident set in KiB on one thread.
peak_rss() {
    local i
    for ((i = 0; i < rss_runs; ++i)); do
        env OMP_NUM_THREADS=1 /usr/bin/time -f %M -o "$out/rss" "$1" >/dev/null
        cat "$out/rss"
    done | median
}

# The floors must load the same shared libraries as the program, or the comparison would
# credit the program with loading and starting them.
loaded() { ldd "$1" | awk '$1 !~ /^linux-vdso/ { print $1 }' | sort | tr '\n' ' '; }
for binary in "$floor" "$region"; do
    if [[ $(loaded "$binary") != "$(loaded "$program")" ]]; then
        echo "compare.sh: $binary loads $(loaded "$binary")but $program loads $(loaded "$program")" >&2
        exit 2
    fi
done

# Other work on the machine shows as noise in the times, never in the instruction counts.
echo "$(nproc) CPUs available, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
walls=$(wall_ms one_thread OMP_NUM_THREADS=1 -- "$program" "$floor")
{ read -r t_prog; read -r t_floor; } <<<"$walls"
ir_prog=$(instructions "$program")
ir_floor=$(instructions "$floor")
rss_prog=$(peak_rss "$program")
rss_floor=$(peak_rss "$floor")

t_ratio=$(calc .3f "$t_prog / $t_floor")
ir_over=$(calc .0f "$ir_prog - $ir_floor")
rss_ratio=$(calc .3f "$rss_prog / $rss_floor")
row='%-26s %16s %16s %12s  %-12s %s\n'
echo "OMP_NUM_THREADS=1 (medians: $runs timed runs, $ir_runs under callgrind, $rss_runs under GNU time)"
printf "$row" "" "spiral_forward" "spiral_floor" "result" "target" ""
printf "$row" "wall time (hyperfine)" "$(calc .3f "$t_prog") ms" "$(calc .3f "$t_floor") ms" \
    "${t_ratio}x" "<= 1.10x" "$(verdict "$t_ratio <= 1.10")"
printf "$row" "instructions (callgrind)" "$(grouped "$ir_prog")" "$(grouped "$ir_floor")" \
    "+$(grouped "$ir_over")" "<= +300,000" "$(verdict "$ir_over <= 300000")"
printf "$row" "peak RSS (GNU time)" "$(grouped "$rss_prog") KiB" "$(grouped "$rss_floor") KiB" \
    "${rss_ratio}x" "<= 1.15x" "$(verdict "$rss_ratio <= 1.15")"
echo

# The runtime's default team: OMP_NUM_THREADS is removed, whatever the caller had set.
walls=$(wall_ms default_threads -u OMP_NUM_THREADS -- "$program" "$floor" "$region")
{ read -r d_prog; read -r d_floor; read -r d_region; } <<<"$walls"
row='%-26s %16s %16s %16s\n'
echo "default thread count (OMP_NUM_THREADS unset; medians of $runs runs)"
printf "$row" "" "spiral_forward" "spiral_floor" "floor + region"
printf "$row" "wall time (hyperfine)" "$(calc .3f "$d_prog") ms" "$(calc .3f "$d_floor") ms" \
    "$(calc .3f "$d_region") ms"
printf "$row" "ratio to the floor" "$(calc .3f "$d_prog / $d_floor")x" "1.000x" \
    "$(calc .3f "$d_region / $d_floor")x"
over=$(calc .3f "$d_prog - $d_floor")
startup=$(calc .3f "$d_region - $d_floor")
if awk "BEGIN { exit !($over > 0) }"; then
    share=$(calc .0f "100 * $startup / $over")
    echo "first region's thread start-up: $startup ms of the program's $over ms over the floor ($share%)"
else
    echo "first region's thread start-up: $startup ms; the program is not slower than the floor"
fi
echo
echo "profiles: $out/spiral_forward.0.callgrind and $out/spiral_floor.0.callgrind (callgrind_annotate)"
