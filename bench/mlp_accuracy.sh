#!/usr/bin/env bash
# Test accuracy (classification) or R² (regression) of `mlp` on the public datasets at hand,
# as docs/accuracy.md reports it: each seed trains once and is measured with `mlp predict` on
# rows it never saw; the script prints every seed's figure and training time, then the mean.
# A measurement, not a test.
#   iris, wine, breast_cancer, digits, diabetes (python3-sklearn): bench/public_data.py's
#     stratified 80/20 split with random_state SEED, trained with --seed SEED, seeds 1 to 5;
#     diabetes is a regression (--task regress); digits-recipe is digits with the README's
#     recipe (--layers 256 --dropout 0.2 --batch-size 16 --validation-split 0) unless training
#     options are given
#   fashion (dataset-fashion-mnist): the 60,000 training images, tested on the 10,000 test
#     images, --seed SEED, seeds 1 to 3, the README's recipe (--layers 256 --dropout 0.2
#     --epochs 20) unless training options are given
# From the repo root, after a build:
#   bench/mlp_accuracy.sh [DATASET...] [-- TRAIN-OPTIONS...]
# DATASET: iris wine breast_cancer digits digits-recipe diabetes fashion (all by default).
# TRAIN-OPTIONS go to every `mlp train` (today's defaults with none; the recipes of
# digits-recipe and fashion are replaced by them).
# Environment: MLP names the program (default build/default/programs/mlp);
# SEEDS the seeds (default "1 2 3 4 5", fashion "1 2 3");
# STANDARDIZE_TARGET=1 feeds diabetes with its target standardized on the training part (R² is
# the same in either unit); OMP_NUM_THREADS as you like (the figures are the same at every
# thread count, the times are not). The time is mlp's own training time (epochs over its
# epochs per second), not the process's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${MLP:-} ]]; then
    MLP=build/default/programs/mlp
fi
if [[ ! -x $MLP ]]; then
    echo "mlp_accuracy.sh: no $MLP; build it first (cmake --workflow --preset test)" >&2
    exit 2
fi
datasets=()
while [[ $# -gt 0 && $1 != -- ]]; do
    datasets+=("$1")
    shift
done
[[ $# -gt 0 ]] && shift
options=("$@")
all=(iris wine breast_cancer digits digits-recipe diabetes fashion)
[[ ${#datasets[@]} -gt 0 ]] || datasets=("${all[@]}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME SEED TEST... -- TRAIN...: trains and tests one seed, prints its line and appends
# "figure seconds" to $work/NAME.scores.
run() {
    local name=$1 seed=$2 test=()
    shift 2
    while [[ $1 != -- ]]; do
        test+=("$1")
        shift
    done
    shift
    "$MLP" train "$@" --seed "$seed" --every 0 --save "$work/m.safetensors" >"$work/out.txt"
    "$MLP" predict "$work/m.safetensors" "${test[@]}" --out "$work/p.csv" \
        >/dev/null 2>"$work/err.txt"
    local figure seconds
    figure=$(awk '/^(accuracy|r2) / { print $2 }' "$work/err.txt")
    seconds=$(sed -n 's/^trained \([0-9]*\) epochs in .*, \([0-9.e+]*\) epochs\/s$/\1 \2/p' \
        "$work/out.txt" | awk '{ printf "%.4f", $1 / $2 }')
    printf '%-13s seed %-2s %s %s  trained in %s s\n' "$name" "$seed" \
        "$(awk '/^(accuracy|r2) / { print $1 }' "$work/err.txt")" "$figure" "$seconds"
    echo "$figure $seconds" >>"$work/$name.scores"
}

# mean NAME: the mean figure over the seeds, its range, and the mean training time.
mean() {
    awk -v n="$1" '{ s += $1; t += $2; c++; lo = (c == 1 || $1 < lo) ? $1 : lo;
                     hi = (c == 1 || $1 > hi) ? $1 : hi }
        END { printf "%-13s mean %.4f (%.4f to %.4f)  mean training time %.4f s\n",
                     n, s / c, lo, hi, t / c }' \
        "$work/$1.scores"
}

for name in "${datasets[@]}"; do
    case $name in
    iris | wine | breast_cancer | digits | digits-recipe | diabetes)
        data=${name%-recipe}
        if ! /usr/bin/python3 -c 'import sklearn' 2>/dev/null; then
            echo "$name: skipped, python3-sklearn is not installed"
            continue
        fi
        task=()
        extra=()
        recipe=("${options[@]}")
        [[ $name != digits-recipe || ${#recipe[@]} -gt 0 ]] ||
            recipe=(--layers 256 --dropout 0.2 --batch-size 16 --validation-split 0)
        if [[ $name == diabetes ]]; then
            task=(--task regress)
            [[ ${STANDARDIZE_TARGET:-0} == 1 ]] && extra=(--standardize-target)
        fi
        for seed in ${SEEDS:-1 2 3 4 5}; do
            bench/public_data.py "$data" "$seed" "$work" "${extra[@]}"
            run "$name" "$seed" "$work/${data}_test.csv" -- "$work/${data}_train.csv" \
                --target target "${task[@]}" "${recipe[@]}"
        done
        mean "$name"
        ;;
    fashion)
        f=/usr/share/datasets/fashion-mnist
        if [[ ! -f $f/train-images-idx3-ubyte.gz ]]; then
            echo "fashion: skipped, dataset-fashion-mnist is not installed"
            continue
        fi
        recipe=("${options[@]}")
        [[ ${#recipe[@]} -gt 0 ]] || recipe=(--layers 256 --dropout 0.2 --epochs 20)
        for seed in ${SEEDS:-1 2 3}; do
            run fashion "$seed" --images "$f/t10k-images-idx3-ubyte.gz" \
                --labels "$f/t10k-labels-idx1-ubyte.gz" -- \
                --images "$f/train-images-idx3-ubyte.gz" --labels "$f/train-labels-idx1-ubyte.gz" \
                "${recipe[@]}"
        done
        mean fashion
        ;;
    *)
        echo "mlp_accuracy.sh: no dataset '$name' (${all[*]})" >&2
        exit 2
        ;;
    esac
done
