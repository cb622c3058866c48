#!/usr/bin/env bash
# Every one-thread training case against its floor, side by side in one run: train_bench's
# training_epoch, digits_epoch and fashion_epoch at threads:1 (the project's build, and
# train_bench_o2, the same source at -O2), each with the floor its own run measured
# (bench/training_floor.hpp), beside the peers on the same network, data, batches and optimizer:
#   spiral    bench/torch_train.py and bench/numpy_train.py, as train_compare.sh runs them
#   digits, Fashion-MNIST
#             bench/torch_train_data.py and bench/numpy_train_data.py
# all at one thread. It prints the machine (CPU model, nproc, load average at the start and the
# end), the BLAS kernel the peers load as threadpoolctl reports it, and a table; it writes
# OUT/floor.csv (floor and shares from each build's own run, the peers' epochs per second, the
# target share) and draws it as OUT/floor.svg with bench/floor_svg.py. A measurement, not a
# test; about two minutes. From the repo root, after `cmake --workflow --preset bench`:
#   bench/floor_report.sh    (OUT, default docs; EPOCHS_SCALE, default 1, multiplies the
#                             peers' epochs)
# A case whose dataset package (python3-sklearn, dataset-fashion-mnist) is missing is skipped
# with its message. The peers need Debian's python3-torch and python3-numpy, run with the system
# python3 (/usr/bin/python3), and without OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE from the
# caller's environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
scale=${EPOCHS_SCALE:-1}
out=${OUT:-docs}
bench=build/bench/bench/train_bench
fail() { echo "floor_report.sh: $1" >&2; exit 2; }
for b in $bench ${bench}_o2; do
    [[ -x $b ]] || fail "no $b; build it with: cmake --workflow --preset bench"
done
command -v jq >/dev/null || fail "no jq; apt-get install jq"
"$python" -c 'import torch, numpy' 2>/dev/null ||
    fail "$python cannot import torch and numpy; apt-get install python3-torch"
peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$@"; }
load() { cut -d' ' -f1 /proc/loadavg; }

cpu="$(lscpu | sed -n 's/^Model name: *//p') (family $(lscpu | sed -n 's/^CPU family: *//p') model $(lscpu | sed -n 's/^Model: *//p'))"
start_load=$(load)
started=$SECONDS
echo "machine: $cpu, nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
peer -c 'import sys; sys.path.insert(0, "bench"); import torch; from peer_data import blas_threads
print("peers load:", blas_threads(0))'

# label (no comma: "data network; batches") | train_bench case | the torch
# peer's arguments | the NumPy peer's arguments | target share
cases=(
    "spiral 2-64-3; full batch|training_epoch/threads:1|torch_train.py $((3000 * scale)) 64 1|numpy_train.py $((3000 * scale)) 64 1|0.55"
    "digits 64-64-10; full batch|digits_epoch/batch:0/threads:1/hidden:64|torch_train_data.py digits 0 $((1000 * scale)) 1 64|numpy_train_data.py digits 0 $((1000 * scale)) 1 64|0.80"
    "digits 64-64-10; batches of 32|digits_epoch/batch:32/threads:1/hidden:64|torch_train_data.py digits 32 $((100 * scale)) 1 64|numpy_train_data.py digits 32 $((100 * scale)) 1 64|0.65"
    "Fashion-MNIST 784-64-10; full batch|fashion_epoch/batch:0/threads:1/hidden:64|torch_train_data.py fashion 0 $((10 * scale)) 1 64|numpy_train_data.py fashion 0 $((10 * scale)) 1 64|0.80"
    "Fashion-MNIST 784-64-10; batches of 32|fashion_epoch/batch:32/threads:1/hidden:64|torch_train_data.py fashion 32 $((2 * scale)) 1 64|numpy_train_data.py fashion 32 $((2 * scale)) 1 64|0.65"
    "Fashion-MNIST 784-256-10; batches of 32|fashion_epoch/batch:32/threads:1/hidden:256|torch_train_data.py fashion 32 $((2 * scale)) 1 256|numpy_train_data.py fashion 32 $((2 * scale)) 1 256|0.65"
)
filter='--benchmark_filter=^(training_epoch/threads:1|(digits|fashion)_epoch/batch:(0|32)/threads:1/hidden:(64|256))/'
# "NAME FLOOR RATE SHARE" per case, or "NAME skipped: MESSAGE".
ours() {
    "$1" "$filter" --benchmark_format=json 2>/dev/null | jq -r '.benchmarks[] |
        (.name | sub("/min_time.*"; "")) + " " + (if .error_occurred then "skipped: " + .error_message
        else "\(.floor) \(.items_per_second) \(.share)" end)'
}
o3=$(ours $bench)
o2=$(ours ${bench}_o2)
# The peers print "... epochs_per_s E ...".
rate() { sed -n 's/.* epochs_per_s \([0-9.]*\) .*/\1/p'; }

mkdir -p "$out"
csv=$out/floor.csv
echo "case,floor_epochs_per_s,ours_o3,share_o3,ours_o2,share_o2,torch,numpy,target_share" >"$csv"
printf '%-40s %10s %10s %6s %10s %6s %10s %10s %6s\n' case "floor" "-O3" share "-O2" share \
    torch numpy target
for c in "${cases[@]}"; do
    IFS='|' read -r label name torch numpy target <<<"$c"
    a=$(echo "$o3" | awk -v n="$name" '$1 == n { $1 = ""; print substr($0, 2) }')
    b=$(echo "$o2" | awk -v n="$name" '$1 == n { $1 = ""; print substr($0, 2) }')
    if [[ -z $a || $a == skipped* ]]; then
        echo "$name ${a:-skipped: not run}"
        continue
    fi
    # shellcheck disable=SC2086
    theirs=$(peer bench/$torch | rate)
    # shellcheck disable=SC2086
    mine=$(peer bench/$numpy | rate)
    awk -v l="$label" -v a="$a" -v b="$b" -v t="$theirs" -v n="$mine" -v g="$target" -v csv="$csv" '
        function fmt(x) { return x >= 100 ? sprintf("%.0f", x) : sprintf("%.3g", x) }
        BEGIN {
            split(a, o3, " "); split(b, o2, " ")
            printf "%s,%s,%s,%.3f,%s,%.3f,%s,%s,%s\n", l, fmt(o3[1]), fmt(o3[2]), o3[3],
                fmt(o2[2]), o2[3], fmt(t), fmt(n), g >>csv
            printf "%-40s %10s %10s %6.2f %10s %6.2f %10s %10s %6s\n", l, fmt(o3[1]), fmt(o3[2]),
                o3[3], fmt(o2[2]), o2[3], fmt(t), fmt(n), g }'
done
machine="$cpu, nproc $(nproc), one thread, load average $start_load at the start, $(load) at the end, $(date -u +%Y-%m-%d)"
echo "machine: $machine; $((SECONDS - started)) s"
"$python" bench/floor_svg.py "$csv" "$out/floor.svg" "$machine"
