#!/usr/bin/env bash
# Training speed side by side in one run: train_bench's epochs per second (the project's build,
# and train_bench_o2, the same source at -O2) against the PyTorch peers in this folder:
#   full batch   bench/torch_train.py: 2 -> 64 -> 3, 300 spiral points, Adam, one thread and the
#                machine's default count
#                bench/numpy_train.py: the same full batch as a NumPy loop, one thread
#   batches      bench/torch_train_batches.py: 64 -> 64 -> 10, 1,437 rows, batches of 32,
#                shuffled, Adam, one thread
# A measurement, not a test. From the repo root, after `cmake --workflow --preset bench`:
#   bench/train_compare.sh     (EPOCHS, default 3000, and BATCH_EPOCHS, default 60, for the
#                               peers' timed loops)
# The peers need Debian's python3-torch, run with the system python3 (/usr/bin/python3), and
# without OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE from the caller's environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
epochs=${EPOCHS:-3000}
batch_epochs=${BATCH_EPOCHS:-60}
for bench in build/bench/bench/train_bench build/bench/bench/train_bench_o2; do
    if [[ ! -x $bench ]]; then
        echo "train_compare.sh: no $bench; build it with: cmake --workflow --preset bench" >&2
        exit 2
    fi
done
if ! "$python" -c 'import torch' 2>/dev/null; then
    echo "train_compare.sh: $python cannot import torch; apt-get install python3-torch" >&2
    exit 2
fi
peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$@"; }
# What BLAS the peers' processes load, as threadpoolctl sees it (if it is installed).
peer -c 'import torch, numpy
try:
    import threadpoolctl
    print("peers load:", [(i["internal_api"], i.get("architecture")) for i in threadpoolctl.threadpool_info()])
except ImportError:
    print("peers load: (threadpoolctl not installed)")'

# torch_train*.py print "... epochs_per_s E ..."
rate() { sed -n 's/.* epochs_per_s \([0-9.]*\) .*/\1/p'; }

cases='--benchmark_filter=^(training_epoch|batch_epoch)/'
o3=$(build/bench/bench/train_bench "$cases" --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | "\(.name | split("/")[0]) \(.name | test("threads:0") | if . then 0 else 1 end) \(.items_per_second)"')
o2=$(build/bench/bench/train_bench_o2 "$cases" --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | .items_per_second')

printf '%-12s %-8s %12s %12s %12s %9s %9s\n' case threads "-O3 epochs/s" "-O2 epochs/s" \
    "torch" "-O3/torch" "-O2/torch"
paste <(echo "$o3") <(echo "$o2") | while read -r name t a b; do
    if [[ $name == batch_epoch ]]; then
        label=batches
        theirs=$(peer bench/torch_train_batches.py "$batch_epochs" 1 | rate)
    else
        label="full batch"
        threads=$t
        [[ $t == 0 ]] && threads=$(nproc)
        theirs=$(peer bench/torch_train.py "$epochs" 64 "$threads" | rate)
    fi
    shown=$t
    [[ $t == 0 ]] && shown=default
    awk -v n="$label" -v t="$shown" -v a="$a" -v b="$b" -v c="$theirs" 'BEGIN {
        printf "%-12s %-8s %12.0f %12.0f %12.0f %8.1fx %8.1fx\n", n, t, a, b, c, a / c, b / c }'
    # The full batch at one thread once more, beside the same loop written in NumPy.
    if [[ $name == training_epoch && $t == 1 ]]; then
        theirs=$(peer bench/numpy_train.py "$epochs" 64 1 | rate)
        awk -v a="$a" -v b="$b" -v c="$theirs" 'BEGIN {
            printf "%-12s %-8s %12.0f %12.0f %12.0f %8.1fx %8.1fx   (numpy)\n", "full batch", 1, a, b, c, a / c, b / c }'
    fi
done
