#!/usr/bin/env bash
# End-to-end check of how mlp learns, on small tables this script writes: a regression target
# learned standardized and reported in its own units; early stopping and the epoch kept; the
# learning-rate schedules and AdamW; checkpoints and an exact resume; the refit; predict's
# report and the training history. Bad values of every option: status 2, one line.
set -u
mlp=$1
tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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
stop=(--seed 1 --every 5 --layers 16 --batch-size 16 --learning-rate 0.03 --validation-split 0.2
      --l2 0)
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

# ---- The refit ----
# Patience stops the run at epoch $last with the lowest validation loss at $best; --refit then
# trains on all 200 rows for $best epochs from the same seed: the model of a run with
# --validation-split 0 --epochs $best, to the bit.
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 --refit \
    --save refit.safetensors >refit.out 2>&1
expect "--refit: exits 0" same "$?" 0
expect "--refit says what it trains" \
    grep -qx "refit on every row for $best epochs, the lowest validation loss's" refit.out
expect "on every row" grep -qx 'split all 200 rows for training, none for validation' refit.out
expect "its epoch lines count to the best epoch" \
    same "$(grep '^epoch' refit.out | tail -n 1 | cut -d' ' -f2)" "$best/$best"
OMP_NUM_THREADS=3 "$mlp" train classes.csv --target kind --seed 1 --layers 16 --batch-size 16 \
    --learning-rate 0.03 --validation-split 0 --l2 0 --epochs "$best" --save every.safetensors \
    >/dev/null 2>&1
"$mlp" predict refit.safetensors classes.csv >refit.csv 2>/dev/null
"$mlp" predict every.safetensors classes.csv >every.csv 2>/dev/null
expect "the refit is the model of a run on every row for that many epochs" \
    cmp -s refit.csv every.csv
expect "the model file records both runs" \
    same "$(header_of refit.safetensors | grep -o '"\(epochs\|epochs_run\|kept_epoch\|patience\|refit[._a-z]*\|validation\)":"[a-z0-9 .]*"' | tr '\n' ' ')" \
    "\"epochs\":\"100\" \"epochs_run\":\"$last\" \"kept_epoch\":\"$last\" \"patience\":\"5\" \"refit.batch_size\":\"16\" \"refit.epochs\":\"$best\" \"refit.keep\":\"last\" \"refit.patience\":\"0\" \"refit.rows\":\"200\" \"refit.validation\":\"split 0\" \"validation\":\"split 0.2\" "
"$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 --refit --epochs 200 \
    --resume refit.safetensors >out.txt 2>&1
expect "--refit with --resume is refused" \
    same "$(cat out.txt)" "mlp: --refit and --resume exclude each other"
"$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 --epochs 200 \
    --resume refit.safetensors >out.txt 2>err.txt
expect "and a refit's file is not continued" \
    same "$(cat err.txt)" "mlp: refit.safetensors: a refit's model, which is not continued"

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

# ---- Checkpoints and an exact resume ----
# 20 epochs in one run, and 10 then 10 more from its file, at one thread and at three: the same
# bytes, for each optimizer (with its state), with dropout (the masks' engine), the best epoch
# kept and patience followed, a schedule, and a regression. (Cosine's rates depend on --epochs,
# so its halves would differ from the start.)
resume_cases=(
    "classes.csv --target kind --dropout 0.1"
    "classes.csv --target kind --optimizer sgd --learning-rate 0.05 --schedule step --step-epochs 4 --warmup 3"
    "classes.csv --target kind --optimizer rmsprop --keep best --patience 15 --validation-split 0.2"
    "classes.csv --target kind --optimizer adagrad --validation-split 0"
    "classes.csv --target kind --optimizer adamw --schedule inverse --decay 0.01"
    "regress.csv --target y --task regress --keep best --validation-split 0.2"
)
for case in "${resume_cases[@]}"; do
    # shellcheck disable=SC2086
    {
        OMP_NUM_THREADS=1 "$mlp" train $case --seed 4 --layers 8 --epochs 20 --every 0 \
            --save whole.safetensors
        OMP_NUM_THREADS=1 "$mlp" train $case --seed 4 --layers 8 --epochs 10 --every 0 \
            --save half.safetensors
        OMP_NUM_THREADS=3 "$mlp" train $case --layers 8 --epochs 20 --every 0 \
            --resume half.safetensors --save rest.safetensors
    } >resume.out 2>&1
    expect "$case: 20 epochs, or 10 and 10 more from the file, give the same bytes" \
        cmp -s whole.safetensors rest.safetensors
done
expect "the resumed run says what it continues" grep -qx 'continuing half.safetensors after epoch 10' resume.out
expect "and counts the epochs it trained" grep -q '^trained 10 epochs in' resume.out
cp half.safetensors inplace.safetensors
# shellcheck disable=SC2086
OMP_NUM_THREADS=1 "$mlp" train $case --layers 8 --epochs 20 --every 0 --resume inplace.safetensors \
    --save inplace.safetensors >/dev/null 2>&1
expect "--save may replace the file it continues" cmp -s whole.safetensors inplace.safetensors
"$mlp" train classes.csv --target kind "${stop[@]}" --patience 5 --keep best --epochs 200 \
    --resume best.safetensors >out.txt 2>err.txt
expect "a run that stopped early is not continued" \
    same "$(cat err.txt)" "mlp: best.safetensors: its run stopped early, at epoch $last"
# Checkpoints: the file every 5 epochs, and the same final file as a run without them.
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind --seed 4 --layers 8 --epochs 12 --every 0 \
    --checkpoint-every 5 --save ck.safetensors >ck.out 2>&1
expect "--checkpoint-every says each checkpoint" \
    same "$(grep -c '^checkpoint ck.safetensors at epoch \(5\|10\)$' ck.out)" 2
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind --seed 4 --layers 8 --epochs 12 --every 0 \
    --save ck12.safetensors >/dev/null 2>&1
expect "a checkpointing run writes the same final file" cmp -s ck.safetensors ck12.safetensors
# A file from another run is refused with one line naming the difference, status 1.
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind --seed 4 --layers 8 --epochs 10 --every 0 \
    --save ten.safetensors >/dev/null 2>&1
head -n 150 classes.csv >fewer.csv
head -c 300 ten.safetensors >cut.safetensors
sed 's/"resume.steps":"[0-9]/"resume.steps":"x/' ten.safetensors >steps.safetensors
sed 's/"resume.dropout":"[0-9]/"resume.dropout":"-/' ten.safetensors >engine.safetensors
printf 'keep me\n' >kept.safetensors
refused=(
    "classes.csv --layers 8 --epochs 20 --l2 0.1|ten.safetensors: trained with l2 0.0025, this run has 0.1"
    "classes.csv --layers 8 --epochs 20 --seed 5|ten.safetensors: trained with seed 4, this run has 5"
    "classes.csv --layers 4 --epochs 20|ten.safetensors: its network is dense 2 8,relu,dense 8 3, softmax-crossentropy; this run's is dense 2 4,relu,dense 4 3, softmax-crossentropy"
    "classes.csv --layers 8 --epochs 20 --optimizer sgd|ten.safetensors: trained with learning_rate 0.001, this run has 0.01"
    "fewer.csv --layers 8 --epochs 20|ten.safetensors: trained on other data (its standardization differs)"
    "classes.csv --layers 8 --epochs 10|ten.safetensors: its run has trained 10 epochs; --epochs must be above that"
    "classes.csv --layers 8 --epochs 20 --resume-file cut.safetensors|load_model: 'cut.safetensors': "
    "classes.csv --layers 8 --epochs 20 --resume-file steps.safetensors|steps.safetensors: the resume state 'resume.steps' is damaged"
    "classes.csv --layers 8 --epochs 20 --resume-file engine.safetensors|engine.safetensors: the engine state 'resume.dropout' is damaged"
    "classes.csv --layers 8 --epochs 20 --resume-file $tests/spiral_model.safetensors|$tests/spiral_model.safetensors: a spiral_train model (format 1), not one that mlp train saved"
)
for case in "${refused[@]}"; do
    args=${case%%|*}
    model=ten.safetensors
    if [[ $args == *--resume-file* ]]; then model=${args##* }; args=${args% --resume-file *}; fi
    # shellcheck disable=SC2086
    "$mlp" train $args --target kind --every 0 --resume "$model" --save kept.safetensors \
        >out.txt 2>err.txt
    expect "resume $args from $model exits 1" same "$?" 1
    expect "resume $args from $model: one line" \
        bash -c '[[ $(wc -l <err.txt) == 1 && $(cat err.txt) == "mlp: $0"* ]]' "${case#*|}"
    expect "resume $args from $model: nothing written" same "$(cat kept.safetensors)" "keep me"
done

# ---- predict --report and --plot, train --history ----
# The report of a confusion built by hand: 12 rows, 4 the model predicts as each class, their
# true classes a a a b (predicted a), b b c c (predicted b), c c c a (predicted c), so
#   a: 3 0 1 (4 rows)   precision 3/4, recall 3/4, f1 3/4
#   b: 1 2 0 (3 rows)   precision 2/4, recall 2/3, f1 2 (1/2)(2/3) / (7/6) = 4/7
#   c: 0 2 3 (5 rows)   precision 3/4, recall 3/5, f1 2 (3/4)(3/5) / (27/20) = 2/3
# macro: precision 2/3, recall (3/4 + 2/3 + 3/5) / 3 = 121/180, f1 (3/4 + 4/7 + 2/3) / 3 = 167/252.
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 --every 0 \
    --save c.safetensors --history h.csv >h.out 2>&1
"$mlp" predict c.safetensors classes.csv 2>/dev/null | tail -n +2 | cut -d, -f1 |
    paste -d, <(tail -n +2 classes.csv | cut -d, -f1,2) - >predicted.txt
{
    echo x1,x2,kind
    for truths in "a a a a b" "b b b c c" "c c c c a"; do
        set -- $truths
        grep ",$1\$" predicted.txt | head -n 4 | cut -d, -f1,2 | paste -d, - <(shift; printf '%s\n' "$@")
    done
} >hand.csv
"$mlp" predict c.safetensors hand.csv --report --plot hand.svg --out hand_p.csv \
    >report.out 2>report.err
expect "--report, --plot: exits 0" same "$?" 0
expect "--report: the figures and the matrix" same "$(tail -n 9 report.err)" \
"class  precision  recall  f1  rows
a  0.7500  0.7500  0.7500  4
b  0.5000  0.6667  0.5714  3
c  0.7500  0.6000  0.6667  5
macro  0.6667  0.6722  0.6627  12
confusion (rows: true class, columns: predicted)  a  b  c
a  3  0  1
b  1  2  0
c  0  2  3"
expect "after accuracy and loss" same "$(head -n 1 report.err)" "accuracy 0.6667"
expect "the wrote lines, in order" same "$(cat report.out)" "wrote hand_p.csv
wrote hand.svg"
expect "--plot: well-formed SVG" xmllint --noout hand.svg
expect "--plot: a cell per pair of classes" same "$(grep -c '<rect class="cell"' hand.svg)" 9
expect "--plot: the counts of the matrix" \
    same "$(sed -n 's/.*class="count".*>\([0-9]*\)<\/text>$/\1/p' hand.svg | tr '\n' ' ')" "3 1 1 2 2 3 "
"$mlp" predict c.safetensors hand.csv --plot hand2.svg >hand2.csv 2>hand2.err
expect "with the CSV on standard output, the wrote line is on standard error" \
    bash -c 'cmp -s hand2.csv hand_p.csv && grep -qx "wrote hand2.svg" hand2.err'
"$mlp" predict r.safetensors regress.csv --report >out.txt 2>err.txt
expect "--report of a regression: status 1, one line" same "$?:$(cat err.txt)" \
    "1:mlp: --report and --plot are for a classifier; the model is a regression"
cut -d, -f1,2 classes.csv >features.csv
"$mlp" predict c.safetensors features.csv --plot nothing.svg >out.txt 2>err.txt
expect "--plot without the target: status 1, nothing written" \
    same "$?:$(cat err.txt):$(ls nothing.svg 2>&1 >/dev/null | wc -l)" \
    "1:mlp: --report and --plot need the target 'kind' in the data:1"
expect "--history: a header" same "$(head -n 1 h.csv)" \
    "epoch,loss,accuracy,validation_loss,validation_accuracy,learning_rate,seconds"
expect "--history: a row per epoch, with --every 0" \
    same "$(tail -n +2 h.csv | cut -d, -f1 | tr '\n' ' ')" \
    "$(seq -s ' ' 1 20) "
expect "--history: the rows' rate" same "$(tail -n +2 h.csv | cut -d, -f6 | sort -u)" "0.03"
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 --every 5 \
    --history h5.csv >h5.out 2>&1
expect "--history: the epoch lines' figures" \
    same "$(awk -F, '$1 == 20 { printf "loss %.6f  accuracy %.4f  validation loss %.6f  accuracy %.4f", $2, $3, $4, $5 }' h5.csv)" \
    "$(grep '^epoch 20/20' h5.out | sed 's/^epoch 20\/20  //; s/  learning rate.*//')"
expect "--history: the same rows whatever --every says" \
    cmp -s <(cut -d, -f1-6 h.csv) <(cut -d, -f1-6 h5.csv)
OMP_NUM_THREADS=1 "$mlp" train classes.csv --target kind "${stop[@]}" --epochs 20 --every 0 \
    --save c2.safetensors >/dev/null 2>&1
expect "--history: the same model as without it" cmp -s c.safetensors c2.safetensors
OMP_NUM_THREADS=1 "$mlp" train regress.csv --target y --task regress --validation-split 0 --seed 2 \
    --epochs 3 "${small[@]}" --history hr.csv >/dev/null 2>&1
expect "--history of a regression without validation rows" \
    same "$(cut -d, -f1,3,4,5 hr.csv | head -n 2 | sed 's/,[0-9][0-9.e+]*,,$/,M,,/')" \
    "epoch,mae,validation_loss,validation_mae
1,M,,"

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
    "train classes.csv --target kind --checkpoint-every 5"
    "train classes.csv --target kind --checkpoint-every -1 --save m.safetensors"
    "train classes.csv --target kind --resume --save m.safetensors"
    "train classes.csv --target kind --resume x.safetensors --plot ./x.safetensors --save m.safetensors"
    "train classes.csv --target kind --refit --validation-split 0"
    "train classes.csv --target kind --refit --validation classes.csv"
    "train classes.csv --target kind --refit --resume x.safetensors"
    "train classes.csv --target kind --refit --checkpoint-every 5 --save m.safetensors"
    "train classes.csv --target kind --history"
    "train classes.csv --target kind --history h.csv --plot ./h.csv"
    "train classes.csv --target kind --history classes.csv"
    "train classes.csv --target kind --resume x.safetensors --history x.safetensors"
    "predict x.safetensors classes.csv --plot"
    "predict x.safetensors classes.csv --plot p.svg --out ./p.svg"
    "predict x.safetensors classes.csv --plot x.safetensors"
    "predict x.safetensors --images i.gz --report"
)
mkdir bad
cp classes.csv bad/
for case in "${bad_cases[@]}"; do
    # shellcheck disable=SC2086  # the case is split into its words on purpose
    (cd bad && "$mlp" $case >out.txt 2>err.txt; echo $? >status.txt)
    expect "'$case' exits 2" same "$(cat bad/status.txt)" 2
    expect "'$case' prints one line on standard error" \
        same "$(wc -l <bad/err.txt) $(grep -c '^mlp: ' bad/err.txt)" "1 1"
    expect "'$case' prints nothing on standard output" same "$(cat bad/out.txt)" ""
    expect "'$case' writes nothing" same "$(listing bad)" "classes.csv err.txt out.txt status.txt "
done
expect "--plot may not replace the model it continues" \
    same "$(cd bad && "$mlp" train classes.csv --target kind --resume x.safetensors --plot ./x.safetensors 2>&1)" \
    "mlp: --plot and --resume name the same file"
expect "a word error lists the words" \
    same "$(cd bad && "$mlp" train classes.csv --target kind --keep first 2>&1)" \
    "mlp: --keep must be best or last, not 'first'"

# ---- --help ----
"$mlp" train --help >help.out 2>&1
for option in --patience --keep --optimizer --weight-decay --schedule --step-epochs --step-factor \
    --decay --warmup --checkpoint-every --resume --refit --history; do
    expect "train --help describes $option" grep -q -- "^  $option[ ,]" help.out
done
"$mlp" predict --help >help.out 2>&1
for option in --strict --report --plot --class-names; do
    expect "predict --help describes $option" grep -q -- "^  $option[ ,]" help.out
done

report
