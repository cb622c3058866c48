#!/usr/bin/env bash
# Test accuracy of `mlp` on the two public datasets, as the README reports it: each recipe is
# trained once per seed and measured with `mlp predict` on rows it never saw, and the script
# prints every seed's accuracy, the mean and the training time. A measurement, not a test.
#   digits (python3-sklearn): trained on a stratified 80 % (bench/digits_split.py, seed 0),
#     tested on the other 20 %, seeds 1 to 5: the defaults, then the recipe
#   Fashion-MNIST (dataset-fashion-mnist): trained on the 60,000 training images, tested on the
#     10,000 test images, seeds 1 to 3, the recipe
# From the repo root, after a build: bench/mlp_accuracy.sh [digits|fashion] (both by default).
# MLP names the program (default build/default/programs/mlp); OMP_NUM_THREADS as you like (the
# accuracies are the same at every thread count, the times are not).
set -euo pipefail
cd "$(dirname "$0")/.."
mlp=${MLP:-build/default/programs/mlp}
which=${1:-all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ ! -x $mlp ]]; then
    echo "mlp_accuracy.sh: no $mlp; build it first (cmake --workflow --preset test)" >&2
    exit 2
fi

# recipe NAME SEEDS TEST-ARGS -- TRAIN-ARGS...: one line per seed, then the mean.
recipe() {
    local name=$1 seeds=$2 test=$3
    shift 4
    local sum=0 count=0
    for seed in $seeds; do
        "$mlp" train "$@" --seed "$seed" --every 0 --save "$work/m.safetensors" >"$work/out.txt"
        # shellcheck disable=SC2086  # the test arguments are words on purpose
        "$mlp" predict "$work/m.safetensors" $test --out "$work/p.csv" >/dev/null 2>"$work/err.txt"
        local accuracy time
        accuracy=$(awk '/^accuracy/ { print $2 }' "$work/err.txt")
        time=$(sed -n 's/^trained .* in \([0-9.]*\) s,.*/\1/p' "$work/out.txt")
        printf '%-8s seed %s  test accuracy %s  trained in %s s\n' "$name" "$seed" "$accuracy" "$time"
        sum=$(awk -v s="$sum" -v a="$accuracy" 'BEGIN { print s + a }')
        count=$((count + 1))
    done
    awk -v n="$name" -v s="$sum" -v c="$count" 'BEGIN { printf "%-8s mean test accuracy %.4f\n", n, s / c }'
}

if [[ $which == all || $which == digits ]]; then
    if /usr/bin/python3 -c 'import sklearn' 2>/dev/null; then
        bench/digits_split.py "$work" >/dev/null
        train=("$work/digits_train.csv" --no-header --target 64)
        test="$work/digits_test.csv --no-header"
        recipe defaults "1 2 3 4 5" "$test" -- "${train[@]}"
        recipe recipe "1 2 3 4 5" "$test" -- "${train[@]}" --layers 256 --dropout 0.2 \
            --batch-size 16 --validation-split 0
    else
        echo "digits: skipped, python3-sklearn is not installed"
    fi
fi
if [[ $which == all || $which == fashion ]]; then
    f=/usr/share/datasets/fashion-mnist
    if [[ -f $f/train-images-idx3-ubyte.gz ]]; then
        recipe fashion "1 2 3" "--images $f/t10k-images-idx3-ubyte.gz --labels $f/t10k-labels-idx1-ubyte.gz" -- \
            --images "$f/train-images-idx3-ubyte.gz" --labels "$f/train-labels-idx1-ubyte.gz" \
            --layers 256 --dropout 0.2 --epochs 20
    else
        echo "fashion: skipped, dataset-fashion-mnist is not installed"
    fi
fi
