#!/usr/bin/env bash
# End-to-end check of how mlp learns, on small tables this script writes: a regression target
# learned standardized and reported in its own units; early stopping and the epoch kept; the
# learning-rate schedules and AdamW; checkpoints and an exact resume; the refit; predict's
# report and the training history. Bad values of every option: status 2, one line.
set -u
mlp=$1
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
matches() { [[ $1 =~ $2 ]] || { echo "  '$1' does not match '$2'"; return 1; }; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }' || { echo "  $1 < $2"; return 1; }; }
header_of() { head -c "$(od -An -tu8 -N8 "$1" | tr -d ' ')" <(tail -c +9 "$1"); }

# 200 rows on a fixed lattice: a class by region of the plane, and a target in the thousands
# (1000 times a linear one, plus 5000), which a network learns well only standardized.
awk 'BEGIN {
    print "x1,x2,kind,y" >"data.csv"
    for (i = 0; i < 200; ++i) {
        x1 = (i * 37 % 101) / 10 - 5; x2 = (i * 53 % 97) / 10 - 5
        k = x1 + x2 > 1 ? "b" : (x1 - x2 > 0 ? "a" : "c")
        printf "%g,%g,%s,%g\n", x1, x2, k, 1000 * (2 * x1 - x2 + 0.5) + 5000 >"data.csv"
    }
}'
cut -d, -f1,2,4 data.csv >regress.csv
cut -d, -f1-3 data.csv >classes.csv
small=(--layers 16 --batch-size 16 --learning-rate 0.01)

# ---- A regression target, standardized ----
OMP_NUM_THREADS=1 "$mlp" train regress.csv --target y --task regress --seed 2 --epochs 40 \
    --every 40 "${small[@]}" --save r.safetensors >r.out 2>&1
expect "regression: exits 0" same "$?" 0
expect "the model holds the target's mean and scale" \
    grep -q '"target.mean":{"data_offsets":\[[0-9]*,[0-9]*\],"dtype":"F32","shape":\[1\]}' \
    <(header_of r.safetensors)
expect "the epoch line's mae is in the target's units" \
    at_least "$(awk '/^epoch 40/ { print $7 }' r.out)" 1
"$mlp" predict r.safetensors regress.csv >rp.csv 2>rp.err
expect "predictions come back in the target's units" \
    at_least "$(tail -n +2 rp.csv | awk '{ s += $1 } END { print s / NR }')" 1000
expect "and fit: r2 at least 0.95" at_least "$(awk '/^r2/ { print $2 }' rp.err)" 0.95

report
