#!/usr/bin/env bash
# The programs' outputs, byte for byte, from two builds: every file they write, their standard
# output and error (the timing lines cut to their words) and their exit statuses, on the
# README's spiral commands, on digits (python3-sklearn) and on a regression and a binary table,
# at one thread and at the default count. A check for a change that must not change outputs.
#   bench/programs_compare.sh BEFORE AFTER
# BEFORE and AFTER are folders holding spiral_train, spiral_plot and mlp (for example
# build/default/programs of two worktrees). Prints one line per differing file; exits 1 if any.
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 BEFORE AFTER" >&2; exit 2; }
data=/usr/lib/python3/dist-packages/sklearn/datasets/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sklearn files open with a line of counts; the tables start after it.
tail -n +2 "$data/boston_house_prices.csv" >"$work/boston.csv"
tail -n +2 "$data/breast_cancer.csv" >"$work/cancer.csv"

# run NAME COMMAND...: its standard output and error, without the time, and its status.
run() {
    local name=$1
    shift
    local status=0
    "$@" >"$name.out" 2>"$name.err" || status=$?
    sed -i -E 's/ in [0-9.]+ s, [0-9.]+ epochs\/s$/ in T s, R epochs\/s/' "$name.out"
    echo "$status" >"$name.status"
}

# cases BIN: every command, in the current folder.
cases() {
    local bin=$1 d=$work
    run train "$bin/spiral_train" --seed 7 --save spiral.safetensors --plot trained.svg
    run plot "$bin/spiral_plot" --seed 5 --out spiral.svg
    run plot_model "$bin/spiral_plot" --model spiral.safetensors --seed 7 --out model.svg
    run digits "$bin/mlp" train "$data/digits.csv.gz" --no-header --target 64 --seed 1 \
        --epochs 20 --save digits.safetensors --plot digits.svg
    run digits_predict "$bin/mlp" predict digits.safetensors "$data/digits.csv.gz" --no-header \
        --out digits.csv
    run boston "$bin/mlp" train "$d/boston.csv" --target MEDV --task regress --seed 3 \
        --layers 32,16 --epochs 30 --l2 0.001 --save boston.safetensors --plot boston.svg
    run boston_predict "$bin/mlp" predict boston.safetensors "$d/boston.csv"
    run cancer "$bin/mlp" train "$d/cancer.csv" --no-header --target 30 --seed 4 \
        --activation sigmoid --dropout 0.1 --optimizer sgd --epochs 15 --save cancer.safetensors \
        --plot cancer.svg
    run cancer_predict "$bin/mlp" predict cancer.safetensors "$d/cancer.csv" --no-header
    run format1_predict "$bin/mlp" predict spiral.safetensors "$d/cancer.csv"
    run train_threads "$bin/spiral_train" --seed 7 --epochs 2000 --threads 3 \
        --save spiral3.safetensors
    run digits_threads "$bin/mlp" train "$data/digits.csv.gz" --no-header --target 64 --seed 2 \
        --epochs 5 --threads 3 --layers 32,16 --save digits3.safetensors
    run bad_word "$bin/mlp" train "$d/cancer.csv" --target 30 --optimizer adamw
    run bad_threads "$bin/spiral_train" --threads 0
}

for side in before after; do
    bin=$1
    [[ $side == after ]] && bin=$2
    bin=$(cd "$bin" && pwd)
    for threads in 1 default; do
        mkdir -p "$work/$side/$threads"
        (
            cd "$work/$side/$threads"
            if [[ $threads == default ]]; then unset OMP_NUM_THREADS; else export OMP_NUM_THREADS=1; fi
            cases "$bin"
        )
    done
done
different=0
for f in $(cd "$work/before" && find . -type f | sort); do
    if ! cmp -s "$work/before/$f" "$work/after/$f"; then
        echo "differs: $f"
        different=1
    fi
done
[[ $(cd "$work/before" && find . -type f | wc -l) -eq $(cd "$work/after" && find . -type f | wc -l) ]] ||
    { echo "the two runs wrote different sets of files"; different=1; }
count=$(cd "$work/before" && find . -type f | wc -l)
if [[ $different -eq 0 ]]; then
    echo "programs_compare: all $count files the same"
else
    exit 1
fi
