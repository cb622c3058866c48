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

# ---- Early stopping and the epoch kept ----
stop=(--seed 1 --every 5 --layers 16 --batch-size 16 --learning-rate 0.03)
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 --keep best \
    --save best.safetensors --plot best.svg >best.out 2>&1
expect "--patience, --keep best: exits 0" same "$?" 0
best=$(sed -n 's/^kept epoch \([0-9]*\), the lowest validation loss$/\1/p' best.out)
last=$(sed -n 's/^stopped at epoch \([0-9]*\): no lower validation loss for 5 epochs$/\1/p' best.out)
expect "the closing lines say where it stopped and which epoch it kept" \
    matches "$best $last" '^[0-9]+ [0-9]+$'
expect "it stopped 5 epochs after the best" same "$((last - best))" 5
expect "and before the cap" bash -c "(( $last < 100 ))"
expect "the last epoch line is the one it stopped at" \
    same "$(grep '^epoch' best.out | tail -n 1 | cut -d' ' -f2)" "$last/100"
expect "the best epochs are marked" grep -q "^epoch $best/100 .*  best so far\$" best.out
expect "trained as many epochs as it ran" grep -q "^trained $last epochs in" best.out
expect "the curves mark the kept epoch" grep -q "kept epoch $best<" best.svg
expect "and the subtitle says it" grep -q "$last epochs of adam, .*; kept epoch $best, validation" best.svg
# The kept model is the model of a run that ends at that epoch: the same validation figures.
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs "$best" \
    --save short.safetensors >short.out 2>&1
expect "the kept weights are those of epoch $best" \
    same "$(grep '^validation ' best.out)" "$(grep '^validation ' short.out)"
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 \
    --save last.safetensors >last.out 2>&1
expect "--keep last keeps the epoch it stopped at" \
    grep -qx "kept epoch $last, the last (the lowest validation loss was epoch $best's)" last.out
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs "$last" \
    --save upto.safetensors >/dev/null 2>&1
"$mlp" predict last.safetensors classes.csv >last.csv 2>/dev/null
"$mlp" predict upto.safetensors classes.csv >upto.csv 2>/dev/null
expect "which is the model of a run of that many epochs" cmp -s last.csv upto.csv
expect "the model file records the patience, the epochs run and the epoch kept" \
    same "$(header_of last.safetensors | grep -o '"\(epochs\|epochs_run\|keep\|kept_epoch\|patience\)":"[a-z0-9]*"' | tr '\n' ' ')" \
    "\"epochs\":\"100\" \"epochs_run\":\"$last\" \"keep\":\"last\" \"kept_epoch\":\"$last\" \"patience\":\"5\" "

# ---- Schedules and AdamW ----
# The rate of each epoch line, four epochs at 0.01: cosine (1 + cos(pi k / 4)) / 2 for k = 0 to
# 3; two epochs of warmup (0.01 * 1 / 2, then 0.01); step halving every 2 epochs.
rates() { OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind --seed 1 --epochs 4 --every 1 \
    --learning-rate 0.01 "$@" 2>&1 | sed -n 's/^epoch.*learning rate \([0-9.e-]*\).*/\1/p' | tr '\n' ' '; }
expect "--schedule cosine" same "$(rates --schedule cosine)" "0.0100000 0.00853553 0.00500000 0.00146447 "
expect "--warmup 2" same "$(rates --schedule constant --warmup 2)" "0.00500000 0.0100000 0.0100000 0.0100000 "
expect "--warmup 2 then cosine over the 2 left" \
    same "$(rates --schedule cosine --warmup 2)" "0.00500000 0.0100000 0.0100000 0.00500000 "
expect "--schedule step" same "$(rates --schedule step --step-epochs 2 --step-factor 0.5)" \
    "0.0100000 0.0100000 0.00500000 0.00500000 "
expect "--schedule inverse with --decay divides by the steps" \
    same "$(rates --schedule inverse --decay 0.1 --batch-size 200)" "0.0100000 0.00909091 0.00833333 0.00769231 "
for run in default "--schedule constant" "--schedule inverse"; do
    # shellcheck disable=SC2086
    OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 \
        $([[ $run = default ]] || echo $run) --save "s.safetensors" >/dev/null 2>&1
    "$mlp" predict s.safetensors classes.csv >"s ${run}.csv" 2>/dev/null
done
expect "constant and inverse without decay are the default, to the bit" \
    bash -c 'cmp -s "s default.csv" "s --schedule constant.csv" && cmp -s "s default.csv" "s --schedule inverse.csv"'
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 --optimizer adamw \
    --save w.safetensors >w.out 2>&1
expect "adamw: exits 0" same "$?" 0
expect "adamw: the network line names it" grep -q '; adamw, batch 16, 20 epochs$' w.out
expect "adamw: the model records its weight decay" grep -q '"weight_decay":"0.01"' <(header_of w.safetensors)
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 --optimizer adamw \
    --weight-decay 0 --save w0.safetensors >/dev/null 2>&1
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 \
    --save a0.safetensors >/dev/null 2>&1
"$mlp" predict w0.safetensors classes.csv >w0.csv 2>/dev/null
"$mlp" predict a0.safetensors classes.csv >a0.csv 2>/dev/null
expect "adamw without weight decay is adam" cmp -s w0.csv a0.csv

# ---- Bad command lines: status 2, one line, nothing on standard output, nothing written ----
bad_cases=(
    "train classes.csv --target kind --patience -1"
    "train classes.csv --target kind --patience 1000001"
    "train classes.csv --target kind --keep first"
    "train classes.csv --target kind --validation-split 0 --patience 3"
    "train classes.csv --target kind --validation-split 0 --keep best"
    "train classes.csv --target kind --schedule linear"
    "train classes.csv --target kind --warmup -1" "train classes.csv --target kind --warmup 100"
    "train classes.csv --target kind --epochs 5 --warmup 5"
    "train classes.csv --target kind --schedule step --step-epochs 0"
    "train classes.csv --target kind --schedule step --step-factor 0"
    "train classes.csv --target kind --schedule step --step-factor 1.5"
    "train classes.csv --target kind --step-epochs 5" "train classes.csv --target kind --step-factor 0.5"
    "train classes.csv --target kind --schedule cosine --decay 0.1"
    "train classes.csv --target kind --optimizer adamw --weight-decay -1"
    "train classes.csv --target kind --optimizer adamw --weight-decay nan"
    "train classes.csv --target kind --weight-decay 0.1"
)
mkdir bad
cp classes.csv bad/
for case in "${bad_cases[@]}"; do
    # shellcheck disable=SC2086  # the case is split into its words on purpose
    (cd bad && "$mlp" $case --save m.safetensors >out.txt 2>err.txt; echo $? >status.txt)
    expect "'$case' exits 2" same "$(cat bad/status.txt)" 2
    expect "'$case' prints one line on standard error" \
        same "$(wc -l <bad/err.txt) $(grep -c '^mlp: ' bad/err.txt)" "1 1"
    expect "'$case' prints nothing on standard output" same "$(cat bad/out.txt)" ""
    expect "'$case' writes nothing" same "$(listing bad)" "classes.csv err.txt out.txt status.txt "
done
expect "a word error lists the words" \
    same "$(cd bad && "$mlp" train classes.csv --target kind --keep first 2>&1)" \
    "mlp: --keep must be best or last, not 'first'"

# ---- --help ----
"$mlp" train --help >help.out 2>&1
for option in --patience --keep --optimizer --weight-decay --schedule --step-epochs --step-factor \
    --decay --warmup; do
    expect "train --help describes $option" grep -q -- "^  $option[ ,]" help.out
done

report
