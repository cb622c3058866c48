#!/usr/bin/env bash
# Training on the two public datasets side by side in one run: train_bench's digits_epoch and
# fashion_epoch (the project's build, and train_bench_o2, the same source at -O2) against the
# PyTorch peer bench/torch_train_data.py on the same network, data and optimizer:
#   digits    1,437 x 64 -> 64 -> ReLU -> 10, full batch and batches of 32, one thread
#   fashion   60,000 x 784 -> 64 -> ReLU -> 10, batches of 32 and full batch, one thread, and
#             full batch at the default thread count; 784 -> 256 -> 10 in batches of 32
# and the peak memory (GNU time's maximum resident set) of each -O3 and PyTorch Fashion-MNIST
# process. A measurement, not a test. From the repo root, after `cmake --workflow --preset bench`:
#   bench/train_data_compare.sh    (EPOCHS_SCALE, default 1, multiplies the peers' epochs)
# A case whose dataset package (python3-sklearn, dataset-fashion-mnist) is missing is skipped
# with its message. The peer needs Debian's python3-torch, run with the system python3
# (/usr/bin/python3), and without OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE from the caller's
# environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
scale=${EPOCHS_SCALE:-1}
bench=build/bench/bench/train_bench
for b in $bench ${bench}_o2; do
    if [[ ! -x $b ]]; then
        echo "train_data_compare.sh: no $b; build it with: cmake --workflow --preset bench" >&2
        exit 2
    fi
done
for tool in jq /usr/bin/time; do
    if ! command -v "$tool" >/dev/null; then
        echo "train_data_compare.sh: no $tool; apt-get install jq time" >&2
        exit 2
    fi
done
if ! "$python" -c 'import torch' 2>/dev/null; then
    echo "train_data_compare.sh: $python cannot import torch; apt-get install python3-torch" >&2
    exit 2
fi
peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$@"; }
peer -c 'import torch, numpy
try:
    import threadpoolctl
    print("peer loads:", [(i["internal_api"], i.get("architecture")) for i in threadpoolctl.threadpool_info()])
except ImportError:
    print("peer loads: (threadpoolctl not installed)")'

# "NAME RATE" per case, or "NAME skipped: MESSAGE".
ours() {
    jq -r '.benchmarks[] | (.name | sub("/min_time.*"; "")) + " " +
        (if .error_occurred then "skipped: " + .error_message else (.items_per_second | tostring) end)'
}
peak_mb() { sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\)/\1/p' | awk '{ printf "%.0f", $1 / 1024 }'; }

# case name, peer arguments (dataset batch epochs threads)
cases=(
    "digits_epoch/batch:0/threads:1/hidden:64|digits 0 $((1000 * scale)) 1 64"
    "digits_epoch/batch:32/threads:1/hidden:64|digits 32 $((100 * scale)) 1 64"
    "fashion_epoch/batch:32/threads:1/hidden:64|fashion 32 $((2 * scale)) 1 64"
    "fashion_epoch/batch:32/threads:1/hidden:256|fashion 32 $((2 * scale)) 1 256"
    "fashion_epoch/batch:0/threads:1/hidden:64|fashion 0 $((10 * scale)) 1 64"
    "fashion_epoch/batch:0/threads:0/hidden:64|fashion 0 $((10 * scale)) $(nproc) 64"
)
o2=$(${bench}_o2 '--benchmark_filter=^(digits|fashion)_epoch/' --benchmark_format=json 2>/dev/null | ours)
rates=
time_log=$(mktemp)
trap 'rm -f "$time_log"' EXIT

printf '%-34s %12s %12s %12s %9s %9s %8s %8s\n' case "-O3 epochs/s" "-O2 epochs/s" torch \
    "-O3/torch" "-O2/torch" "-O3 MiB" "torch MiB"
for c in "${cases[@]}"; do
    name=${c%%|*}
    args=${c#*|}
    a=$(/usr/bin/time -v -o "$time_log" $bench "--benchmark_filter=^$name\$|^$name/" \
        --benchmark_format=json 2>/dev/null | ours | cut -d' ' -f2-)
    mine_mb=$(peak_mb <"$time_log")
    b=$(echo "$o2" | awk -v n="$name" '$1 == n { $1 = ""; print substr($0, 2) }')
    if [[ $a == skipped* ]]; then
        echo "$name $a"
        continue
    fi
    # shellcheck disable=SC2086
    theirs=$(/usr/bin/time -v -o "$time_log" env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
        "$python" bench/torch_train_data.py $args | sed -n 's/.* epochs_per_s \([0-9.]*\) .*/\1/p')
    theirs_mb=$(peak_mb <"$time_log")
    [[ $name == fashion* ]] || { mine_mb=-; theirs_mb=-; }
    awk -v n="$name" -v a="$a" -v b="$b" -v c="$theirs" -v m="$mine_mb" -v t="$theirs_mb" 'BEGIN {
        printf "%-34s %12.2f %12.2f %12.2f %8.2fx %8.2fx %8s %8s\n", n, a, b, c, a / c, b / c, m, t }'
    rates+="$name $a $b"$'\n'
done
# The thread target: Fashion-MNIST's full batch at the default count against one thread.
echo -n "$rates" | awk '$1 == "fashion_epoch/batch:0/threads:1/hidden:64" { a1 = $2; b1 = $3 }
    $1 == "fashion_epoch/batch:0/threads:0/hidden:64" { a0 = $2; b0 = $3 }
    END { if (a1 && a0) printf "fashion full batch, default count / one thread: -O3 %.2fx, -O2 %.2fx\n",
        a0 / a1, b0 / b1 }'
