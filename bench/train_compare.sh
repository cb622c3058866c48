#!/usr/bin/env bash
# Training speed side by side in one run: train_bench's epochs per second against the PyTorch
# peer (../shared/peers/torch_train.py: the same 2 -> 64 -> 3 network, 300 points, full batch,
# Adam), on one thread and at the machine's default thread count. A measurement, not a test.
# From the repo root, after `cmake --workflow --preset bench`:
#   bench/train_compare.sh            (EPOCHS, default 3000, for the peer's timed loop)
# The peer is PEER (default ../shared/peers/torch_train.py, beside the project); it needs
# Debian's python3-torch, run with the system python3 (/usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/bench/bench/train_bench
peer=${PEER:-../shared/peers/torch_train.py}
python=/usr/bin/python3
epochs=${EPOCHS:-3000}
if [[ ! -x $bench ]]; then
    echo "train_compare.sh: no $bench; build it with: cmake --workflow --preset bench" >&2
    exit 2
fi
if [[ ! -f $peer ]]; then
    echo "train_compare.sh: no peer script $peer; name it with PEER=FILE" >&2
    exit 2
fi
if ! "$python" -c 'import torch' 2>/dev/null; then
    echo "train_compare.sh: $python cannot import torch; apt-get install python3-torch" >&2
    exit 2
fi

ours=$("$bench" --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | "\(.threads | floor) \(.items_per_second)"')
# torch_train.py prints "... threads T ... epochs_per_s E ..."
peer_rate() { "$python" "$peer" "$epochs" 64 "$1" | sed -n 's/.* epochs_per_s \([0-9.]*\) .*/\1/p'; }

printf '%-8s %14s %14s %8s\n' threads "ours epochs/s" "torch epochs/s" ratio
while read -r t rate; do
    theirs=$(peer_rate "$t")
    awk -v t="$t" -v a="$rate" -v b="$theirs" 'BEGIN { printf "%-8d %14.0f %14.0f %7.1fx\n", t, a, b, a / b }'
done <<<"$ours"
