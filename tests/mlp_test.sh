#!/usr/bin/env bash
# End-to-end check of mlp on small tables this script writes: train, save and predict for
# classes named by text and by numbers and for regression; the output lines and the predictions'
# CSV; one seed giving the same model, picture and predictions at one thread and the default
# count; bad command lines (status 2, one line, nothing written); damaged tables and model
# files and a diverging run (status 1, one line, no output file touched).
set -u
mlp=$1
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
matches() { [[ $1 =~ $2 ]] || { echo "  '$1' does not match '$2'"; return 1; }; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }' || { echo "  $1 < $2"; return 1; }; }

# 150 rows on a fixed lattice, no randomness: a class by region of the plane, named by text (one
# name needs quotes in CSV and escapes in XML, one holds a quote) in all.csv and by numbers in
# digits.csv (with spaces around them), a constant column, and a linear target in regress.csv.
awk 'BEGIN {
    print "x1,x2,const,kind,digit,y" >"all.csv"
    print "x1,x2,const,digit" >"digits.csv"
    print "x1,x2,y" >"regress.csv"
    print "y,const,digit,x2,x1" >"reordered.csv"
    for (i = 0; i < 150; ++i) {
        x1 = (i * 37 % 101) / 10 - 5; x2 = (i * 53 % 97) / 10 - 5
        k = x1 + x2 > 1 ? 0 : (x1 - x2 > 0 ? 1 : 2)
        kind = k == 0 ? "b" : (k == 1 ? "\"a,<1&\"" : "\"c \"\"q\"\"\"")
        digit = k == 0 ? 10 : (k == 1 ? 7 : 3)
        y = 2 * x1 - x2 + 0.5
        printf "%g,%g,4,%s,%d,%g\n", x1, x2, kind, digit, y >"all.csv"
        printf "%g,%g,4, %d \n", x1, x2, digit >"digits.csv"
        printf "%g,%g,%g\n", x1, x2, y >"regress.csv"
        printf "%g,4,%d,%g,%g\n", y, digit, x2, x1 >"reordered.csv"
    }
}'

small=(--validation-split 0.2 --l2 0 --epochs 40 --every 10 --layers 16 --batch-size 16
       --learning-rate 0.01)

# ---- Classes named by text ----
OMP_NUM_THREADS=1 "$mlp" train all.csv --target kind --seed 3 "${small[@]}" \
    --save a.safetensors --plot a.svg >a.out 2>a.err
expect "a seeded run exits 0" same "$?" 0
expect "a run is silent on standard error" same "$(cat a.err)" ""
number='[0-9]+\.[0-9]{6}'
share='[01]\.[0-9]{4}'
epoch_line() { echo "epoch $1/40  loss $number  accuracy $share  validation loss $number  accuracy $share  learning rate 0\.0100000"; }
pattern="^data all\.csv: 150 rows, 5 features, target 'kind' with 3 classes
split 120 rows for training, 30 for validation \(0\.2 of each class\)
network dense 5 16,relu,dense 16 3, softmax-crossentropy; adam, batch 16, 40 epochs
$(epoch_line 10)
$(epoch_line 20)
$(epoch_line 30)
$(epoch_line 40)
validation  loss $number  accuracy $share
trained 40 epochs in [0-9]+\.[0-9]{2} s, [0-9.]+ epochs/s
wrote a\.safetensors
wrote a\.svg$"
expect "the lines, their order and their format" matches "$(cat a.out)" "$pattern"
expect "it learns: validation accuracy at least 0.9" \
    at_least "$(awk '/^validation/ { print $5 }' a.out)" 0.9

"$mlp" predict a.safetensors all.csv >p.csv 2>p.err
expect "predict exits 0" same "$?" 0
expect "the header names the classes in byte order, quoted where CSV needs it" \
    same "$(head -n 1 p.csv)" 'prediction,"a,<1&",b,"c ""q"""'
expect "one row per input row" same "$(wc -l <p.csv)" 151
expect "each row: a class and three probabilities" \
    same "$(tail -n +2 p.csv | sed 's/^\("[^"]*\("[^"]*"\)*[^"]*"\|[^,]*\),/X,/' |
            awk -F, '{ print NF }' | sort -u)" 4
expect "accuracy and loss on standard error" matches "$(cat p.err)" "^accuracy $share
loss $number$"
expect "the data it trained on is mostly right" at_least "$(awk '/^accuracy/ { print $2 }' p.err)" 0.9
# Columns matched by name: reordered, without the target, the same predictions and no figures.
"$mlp" predict a.safetensors reordered.csv --out q.csv >q.out 2>q.err
expect "columns in another order, no target: exits 0" same "$?" 0
expect "the same predictions" cmp -s p.csv q.csv
expect "--out says what it wrote" same "$(cat q.out)" "wrote q.csv"
expect "no figures without the target" same "$(cat q.err)" ""
expect "the picture is well-formed XML" xmllint --noout a.svg
expect "the class names are escaped in it" grep -qF '>a,&lt;1&amp;</text>' a.svg
expect "four curves" same "$(grep -c '<polyline' a.svg)" 4
expect "a 3 x 3 confusion matrix" same "$(grep -c '<rect class="cell"' a.svg)" 9
expect "its counts are the validation rows" \
    same "$(sed -n 's/.*class="count"[^>]*>\([0-9]*\)<.*/\1/p' a.svg | awk '{ s += $1 } END { print s }')" 30

# One seed, one result: the default thread count gives the same bytes.
"$mlp" train all.csv --target kind --seed 3 "${small[@]}" --save b.safetensors --plot b.svg \
    >/dev/null 2>&1
expect "the same seed gives the same model at any thread count" cmp -s a.safetensors b.safetensors
expect "and the same picture" cmp -s a.svg b.svg
"$mlp" predict b.safetensors all.csv >pb.csv 2>/dev/null
expect "and the same predictions" cmp -s p.csv pb.csv
OMP_NUM_THREADS=1 "$mlp" train all.csv --target kind --seed 4 "${small[@]}" --save c.safetensors \
    >/dev/null 2>&1
expect "another seed gives another model" bash -c '! cmp -s a.safetensors c.safetensors'
# Without --seed the seed is printed first, saved, and repeats the run.
OMP_NUM_THREADS=1 "$mlp" train all.csv --target kind "${small[@]}" --save d.safetensors >d.out 2>&1
seed=$(sed -n '1s/^seed \([0-9]*\)$/\1/p' d.out)
expect "a run without --seed prints its seed first" matches "$seed" '^[0-9]+$'
OMP_NUM_THREADS=1 "$mlp" train all.csv --target kind --seed "$seed" "${small[@]}" \
    --save e.safetensors >e.out 2>&1
expect "the printed seed repeats the run" cmp -s d.safetensors e.safetensors
expect "a given seed is not printed" same "$(grep -c '^seed' e.out)" 0

# A progress bar on standard error only when it is a terminal (script(1) gives the run one).
script -qc "'$mlp' train all.csv --target kind --seed 3 ${small[*]} >bar.out" bar.tty >/dev/null 2>&1
expect "a terminal shows the progress bar" grep -q 'epoch 40/40' bar.tty
expect "it is cleared before each line" grep -q $'\r\033\[K' bar.tty
expect "standard output holds no bar" bash -c '! grep -q "\[#" bar.out && grep -q "^trained" bar.out'
expect "and the lines are the same" \
    same "$(grep -v '^trained' bar.out)" "$(grep -v '^trained\|^wrote' a.out)"
# 120 training rows in batches of 16: 8 batches an epoch.
expect "the bar gives the batch, the running loss, the rate and the time left" \
    grep -qE 'epoch 40/40  batch 8/8  loss [0-9.e+-]+  [0-9]+ rows/s  ETA [0-9:]+( s)?' bar.tty
expect "it is drawn again under each of the 4 lines" \
    same "$(grep -o $'\r\033\[K\r\[' bar.tty | wc -l)" 4
# An epoch of 16,000 steps takes well over a tenth of a second: the bar advances within it.
awk 'BEGIN { printf "y"; for (j = 0; j < 32; ++j) printf ",f%d", j; print ""
             for (i = 0; i < 20000; ++i) { printf "%d", i % 3; for (j = 0; j < 32; ++j) printf ",%d", (i * (j + 7)) % 11; print "" } }' >long.csv
script -qc "'$mlp' train long.csv --target y --seed 1 --epochs 1 --batch-size 1 --layers 256 >long.out" long.tty >/dev/null 2>&1
expect "a long epoch's bar advances by batches" \
    awk 'BEGIN { RS = "\r" } match($0, /batch [0-9]+\/[0-9]+/) { split(substr($0, RSTART + 6, RLENGTH - 6), b, "/"); if (b[1] + 0 < b[2] + 0) found = 1 } END { exit !found }' long.tty

# ---- Classes named by numbers: sorted by value, named by their shortest text ----
OMP_NUM_THREADS=1 "$mlp" train digits.csv --target digit --seed 1 "${small[@]}" --every 0 \
    --validation-split 0 --save n.safetensors >n.out 2>&1
expect "numbers as classes: exits 0" same "$?" 0
expect "no validation rows: the split line says so" \
    grep -qx 'split all 150 rows for training, none for validation' n.out
expect "--every 0: no epoch line" same "$(grep -c '^epoch' n.out)" 0
expect "the final line is the training rows'" grep -q '^training  loss ' n.out
"$mlp" predict n.safetensors digits.csv >np.csv 2>np.err
expect "the classes in the order of their values" same "$(head -n 1 np.csv)" "prediction,3,7,10"
expect "figures for numeric classes" grep -q '^accuracy ' np.err

# Numbers that one float cannot tell apart are still distinct classes, each named by its text:
# in training and in predict, whose table is read the same way.
exact_cases=(
    "16777216 16777217|prediction,16777216,16777217"
    "1 123456789 123456790|prediction,1,123456789,123456790"
    "0.1 0.10000000149|prediction,0.1,0.10000000149"
)
for case in "${exact_cases[@]}"; do
    read -ra values <<<"${case%%|*}"
    awk -v list="${case%%|*}" 'BEGIN { n = split(list, v, " "); print "x,k"
        for (i = 0; i < 60; ++i) print i % n "," v[i % n + 1] }' >exact.csv
    OMP_NUM_THREADS=1 "$mlp" train exact.csv --target k --task classify --seed 1 --epochs 2 \
        --every 0 --save exact.safetensors >exact.out 2>&1
    expect "${case%%|*}: ${#values[@]} classes" grep -q "with ${#values[@]} classes$" exact.out
    "$mlp" predict exact.safetensors exact.csv >exact.csv.out 2>exact.err
    expect "${case%%|*}: named as written" same "$? $(head -n 1 exact.csv.out)" "0 ${case#*|}"
    expect "${case%%|*}: predict tells the classes apart" grep -q '^accuracy ' exact.err
done

# Above 45 classes the confusion matrix is one image, a pixel per cell, not an element per cell.
awk 'BEGIN { print "x,k"; for (i = 0; i < 600; ++i) print i % 60 "," "c" (i % 60) }' >sixty.csv
OMP_NUM_THREADS=1 "$mlp" train sixty.csv --target k --seed 1 --epochs 2 --every 0 --plot sixty.svg \
    >/dev/null 2>&1
expect "60 classes: one image of the cells" \
    same "$(grep -c '<image class="cells"' sixty.svg) $(grep -c '<rect class="cell"' sixty.svg)" "1 0"
expect "60 classes: well-formed XML" xmllint --noout sixty.svg

# ---- A tanh network: its layer text, the same bytes at any thread count, and predict ----
for t in 1 3; do
    OMP_NUM_THREADS=$t "$mlp" train all.csv --target kind --seed 5 "${small[@]}" --every 0 \
        --activation tanh --save "tanh$t.safetensors" >/dev/null 2>&1
done
expect "tanh: the layer text names it" grep -q '"layers":"dense 5 16,tanh,dense 16 3"' \
    <(head -c 4096 tanh1.safetensors)
expect "tanh: one and three threads write the same bytes" cmp -s tanh1.safetensors tanh3.safetensors
"$mlp" predict tanh1.safetensors all.csv >tp.csv 2>tp.err
expect "tanh: predict reads it" same "$?" 0

# ---- Regression ----
OMP_NUM_THREADS=1 "$mlp" train regress.csv --target y --task regress --seed 2 --epochs 60 \
    --every 20 --layers 16 --batch-size 16 --learning-rate 0.01 --save r.safetensors \
    --validation-split 0.2 --l2 0 --plot r.svg >r.out 2>&1
expect "regression: exits 0" same "$?" 0
expect "the data line gives the target's range" grep -q "^data regress.csv: 150 rows, 2 features, target 'y' from -" r.out
expect "epoch lines give mae" grep -q '^epoch 20/60  loss [0-9.e+-]*  mae [0-9.e+-]*  validation loss' r.out
"$mlp" predict r.safetensors regress.csv >rp.csv 2>rp.err
expect "a regression's header is the target" same "$(head -n 1 rp.csv)" "y"
expect "one value per row" same "$(tail -n +2 rp.csv | grep -cE '^-?[0-9.e+-]+$')" 150
expect "mse, mae and r2 on standard error" \
    matches "$(cat rp.err)" '^mse [0-9.e+-]+
mae [0-9.e+-]+
r2 -?[0-9]\.[0-9]{6}$'
expect "it fits: r2 at least 0.9" at_least "$(awk '/^r2/ { print $2 }' rp.err)" 0.9
expect "the regression picture has no confusion matrix" same "$(grep -c 'class="cell"' r.svg)" 0
expect "and is well-formed XML" xmllint --noout r.svg
# Numbers in the CSV read back as the same float32: predict the values, write them as a table.
expect "every number is the shortest text of a float32" \
    same "$(tail -n +2 rp.csv | grep -cvE '^-?([0-9]+(\.[0-9]+)?|[0-9](\.[0-9]+)?e[+-][0-9]+)$')" 0

# ---- Images: IDX files, plain ----
# 20 images of 4 x 4 pixels: class 1 bright in the top half, class 0 in the bottom half.
bytes() { for b in "$@"; do printf "\\$(printf '%03o' "$b")"; done; }
{
    bytes 0 0 8 3 0 0 0 20 0 0 0 4 0 0 0 4
    for i in $(seq 0 19); do
        for p in $(seq 0 15); do
            if (( (p < 8) == (i % 2) )); then bytes $((180 + i)); else bytes $((i * 3)); fi
        done
    done
} >images.idx
{ bytes 0 0 8 1 0 0 0 20; for i in $(seq 0 19); do bytes $((i % 2)); done; } >labels.idx
{ bytes 0 0 8 1 0 0 0 12; for i in $(seq 0 11); do bytes $((i % 2)); done; } >short_labels.idx
{ cat images.idx; bytes 0; } >trailing.idx
OMP_NUM_THREADS=1 "$mlp" train --images images.idx --labels labels.idx --seed 1 --epochs 30 \
    --every 0 --layers 8 --batch-size 4 --learning-rate 0.01 --save i.safetensors >i.out 2>&1
expect "images: exits 0" same "$?" 0
expect "images: the data line" \
    grep -qx 'data images.idx: 20 rows, 16 features, labels labels.idx with 2 classes' i.out
"$mlp" predict i.safetensors --images images.idx --labels labels.idx >ip.csv 2>ip.err
expect "images: the classes are the label values" same "$(head -n 1 ip.csv)" "prediction,0,1"
expect "images: one row per image" same "$(wc -l <ip.csv)" 21
expect "images: every image right" grep -qx 'accuracy 1.0000' ip.err
"$mlp" predict i.safetensors --images images.idx >iq.csv 2>iq.err
expect "images without labels: the same predictions, no figures" \
    same "$(cmp -s ip.csv iq.csv && echo same) $(cat iq.err)" "same "
"$mlp" train --images images.idx --labels short_labels.idx --epochs 1 >/dev/null 2>is.err
expect "fewer labels than images is refused" \
    same "$(cat is.err)" "mlp: short_labels.idx: 12 labels for the 20 images of images.idx"
"$mlp" predict i.safetensors --images trailing.idx >/dev/null 2>it.err
expect "trailing bytes are refused" \
    same "$(cat it.err)" "mlp: trailing.idx: trailing bytes after the 320 data bytes"
# Both headers are checked before a pixel is read: 100,000 images of 1,000 pixels (a small gzip
# file) are refused at once, within an address space that their pixels would not fit.
{ bytes 0 0 8 3 0 1 134 160 0 0 0 25 0 0 0 40; head -c 100000000 /dev/zero; } | gzip -9 >huge.idx.gz
huge_cases=(
    "train --images huge.idx.gz --labels labels.idx|labels.idx: 20 labels for the 100000 images of huge.idx.gz"
    "predict i.safetensors --images huge.idx.gz|huge.idx.gz: images of 1000 pixels, the model takes 16 features"
)
for case in "${huge_cases[@]}"; do
    # shellcheck disable=SC2086
    if asan "$mlp"; then "$mlp" ${case%%|*} >/dev/null 2>huge.err
    # The runtime's count lowered without a word (a caller's OMP_NUM_THREADS would be said).
    else (ulimit -v 300000; unset OMP_NUM_THREADS; "$mlp" ${case%%|*} >/dev/null 2>huge.err); fi
    expect "${case%%|*}: refused on the headers" same "$? $(cat huge.err)" "1 mlp: ${case#*|}"
done

# ---- Bad command lines: status 2, one line, nothing on standard output, nothing written ----
bad_cases=(
    "" "bogus" "train" "predict" "train all.csv" "train --target kind" "train all.csv --target"
    "train all.csv --target kind --bogus" "train all.csv extra.csv --target kind"
    "train all.csv --target kind --task guess" "train all.csv --target kind --layers 0"
    "train all.csv --target kind --layers 4097" "train all.csv --target kind --layers 8,,8"
    "train all.csv --target kind --layers 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"
    "train all.csv --target kind --activation softplus" "train all.csv --target kind --init zero"
    "train all.csv --target kind --dropout 1" "train all.csv --target kind --dropout -0.1"
    "train all.csv --target kind --l1 -1" "train all.csv --target kind --l2 nan"
    "train all.csv --target kind --optimizer lbfgs" "train all.csv --target kind --learning-rate 0"
    "train all.csv --target kind --decay -1" "train all.csv --target kind --momentum 0.5"
    "train all.csv --target kind --optimizer sgd --momentum 1"
    "train all.csv --target kind --batch-size 0" "train all.csv --target kind --epochs 0"
    "train all.csv --target kind --epochs 1000001" "train all.csv --target kind --validation-split 1"
    "train all.csv --target kind --validation-split -0.5"
    "train all.csv --target kind --validation all.csv --validation-split 0.1"
    "train all.csv --target kind --seed 4294967296" "train all.csv --target kind --threads 0"
    "train all.csv --target kind --every -1" "train all.csv --target kind --every 18446744073709551616"
    "train all.csv --target kind --save"
    "train all.csv --target kind --plot=" "train all.csv --target kind --no-header=yes"
    "train all.csv --target kind --images x --labels y" "train --images x"
    "train all.csv --target kind --save same --plot ./same" "predict a.safetensors"
    "predict a.safetensors all.csv more.csv" "predict a.safetensors all.csv --target kind"
    "predict a.safetensors all.csv --out all.csv" "predict a.safetensors all.csv --out a.safetensors"
    "train all.csv --target kind --save all.csv" "train all.csv --target kind --plot ./all.csv"
    "predict a.safetensors all.csv --out old.txt --bogus"
    "predict a.safetensors --labels x" "train --help=yes" "--version=yes"
)
mkdir bad
cp all.csv a.safetensors bad/
printf 'old\n' >bad/old.txt
for case in "${bad_cases[@]}"; do
    # shellcheck disable=SC2086  # the case is split into its words on purpose
    (cd bad && "$mlp" $case >out.txt 2>err.txt; echo $? >status.txt)
    expect "'$case' exits 2" same "$(cat bad/status.txt)" 2
    expect "'$case' prints one line on standard error" \
        same "$(wc -l <bad/err.txt) $(grep -c '^mlp: ' bad/err.txt)" "1 1"
    expect "'$case' prints nothing on standard output" same "$(cat bad/out.txt)" ""
    expect "'$case' writes and replaces nothing" \
        same "$(listing bad) $(cat bad/old.txt)" \
        "a.safetensors all.csv err.txt old.txt out.txt status.txt  old"
done
expect "a range error names the limits" \
    same "$(cd bad && "$mlp" train all.csv --target kind --layers 4097 2>&1)" \
    "mlp: --layers must be from 1 to 4096, not 4097"
expect "a word error lists the words" \
    same "$(cd bad && "$mlp" train all.csv --target kind --optimizer lbfgs 2>&1)" \
    "mlp: --optimizer must be sgd, adam, adagrad, rmsprop or adamw, not 'lbfgs'"
expect "the two validation options exclude each other" \
    same "$(cd bad && "$mlp" train all.csv --target kind --validation all.csv --validation-split 0.1 2>&1)" \
    "mlp: --validation and --validation-split exclude each other"

# ---- Damaged data and model files: status 1, the reader's or the loader's line, nothing touched ----
mkdir damaged
cp a.safetensors damaged/good.safetensors
head -n 20 all.csv >damaged/short.csv
{ head -n 5 all.csv; echo '1,2,4,b'; } >damaged/fields.csv
{ head -n 5 all.csv; echo '1,abc,4,b,3,1'; } >damaged/word.csv
{ head -n 5 all.csv; echo '1,2,4,"b,3,1'; } >damaged/quote.csv
{ head -n 5 all.csv; echo '1,2,4,zebra,3,1'; } >damaged/unknown.csv
{ head -n 3 all.csv; echo; head -n 5 all.csv | tail -n 2; } >damaged/blank.csv
cut -d, -f2- all.csv >damaged/nox1.csv
awk 'BEGIN { print "x,k"; for (i = 0; i < 1001; ++i) print i "," i }' >damaged/classes.csv
printf 'x,k\n1,a\0b\n2,c\n3,a\0b\n4,c\n' >damaged/nul.csv
printf 'x,k\n1,a\n2,b\r3\n4,a\n' >damaged/cr.csv
printf 'x,k\n1,0.1\n2,1\n3,0.1000000000000000055511151231257827\n' >damaged/double.csv
head -c 100 a.safetensors >damaged/truncated.safetensors
printf 'not a model' >damaged/garbage.safetensors
printf 'x1,x2,const,digit,y\n1,2,4,3,1\n3.4e38,3.4e38,3.4e38,3.4e38,3.4e38\n' >damaged/huge.csv
printf 'old model\n' >damaged/m.safetensors
printf 'old picture\n' >damaged/p.svg
printf 'old predictions\n' >damaged/out.csv
train_cases=(
    "fields.csv --target kind|fields.csv:6: expected 6 fields, found 4"
    "word.csv --target kind|word.csv:6: column 'x2': not a number: \"abc\""
    "quote.csv --target kind|quote.csv:6: unterminated quote"
    "blank.csv --target kind|blank.csv:4: blank line"
    "short.csv --target nothing|short.csv: no column 'nothing'"
    "missing.csv --target kind|missing.csv: cannot read: No such file or directory"
    "short.csv --target kind --validation unknown.csv|unknown.csv: column 'kind': class 'zebra' is not one of the model's"
    "classes.csv --target k --task classify|classes.csv: the target 'k' holds more than 1,000 classes"
    "nul.csv --target k|nul.csv:2: column 'k': a NUL byte"
    "cr.csv --target k|cr.csv:3: a CR not followed by LF"
    "double.csv --target k|double.csv:4: column 'k': \"0.1\" and \"0.1000000000000000055511151231257827\" are the same double"
)
for case in "${train_cases[@]}"; do
    args=${case%%|*}
    # shellcheck disable=SC2086
    (cd damaged && "$mlp" train $args --epochs 2 --save m.safetensors --plot p.svg >out.txt 2>err.txt
     echo $? >status.txt)
    expect "train $args exits 1" same "$(cat damaged/status.txt)" 1
    expect "train $args gives the reader's line" same "$(cat damaged/err.txt)" "mlp: ${case#*|}"
    expect "train $args leaves the outputs as they were" \
        same "$(cat damaged/m.safetensors damaged/p.svg | tr '\n' ' ')" "old model old picture "
done
predict_cases=(
    "good.safetensors nox1.csv|nox1.csv: no column 'x1'"
    "good.safetensors unknown.csv|unknown.csv: column 'kind': class 'zebra' is not one of the model's"
    "good.safetensors word.csv|word.csv:6: column 'x2': not a number: \"abc\""
    "good.safetensors huge.csv|huge.csv:3: the model's output is not finite"
    "truncated.safetensors short.csv|load_model: 'truncated.safetensors': "
    "garbage.safetensors short.csv|load_model: 'garbage.safetensors': "
    "missing.safetensors short.csv|load_model: 'missing.safetensors': "
)
for case in "${predict_cases[@]}"; do
    args=${case%%|*}
    # shellcheck disable=SC2086
    (cd damaged && "$mlp" predict $args --out out.csv >out.txt 2>err.txt; echo $? >status.txt)
    expect "predict $args exits 1" same "$(cat damaged/status.txt)" 1
    expect "predict $args gives one line" matches "$(cat damaged/err.txt)" "^mlp: ${case#*|}[^
]*$"
    expect "predict $args prints nothing on standard output" same "$(cat damaged/out.txt)" ""
    expect "predict $args leaves --out as it was" same "$(cat damaged/out.csv)" "old predictions"
done
(cd damaged && "$mlp" predict good.safetensors huge.csv >out.txt 2>err.txt; echo $? >status.txt)
expect "an output that is not finite: nothing on standard output either" \
    same "$(cat damaged/status.txt) $(cat damaged/out.txt)" "1 "
expect "no temporary file left" same "$(listing damaged | tr ' ' '\n' | grep -c '\.[A-Za-z0-9]\{6\}$')" 0
(cd damaged && "$mlp" train classes.csv --target k --task classify --epochs 2 >out.txt 2>err.txt
 echo $? >status.txt)
expect "the class cap holds without --save and --plot too" \
    same "$(cat damaged/status.txt) $(cat damaged/err.txt)" \
    "1 mlp: classes.csv: the target 'k' holds more than 1,000 classes"

# ---- Divergence: status 1, the epoch named, nothing written ----
(cd damaged && "$mlp" train ../all.csv --target kind --seed 1 --optimizer sgd --learning-rate 1e30 \
     --epochs 20 --save m.safetensors --plot p.svg >out.txt 2>err.txt; echo $? >status.txt)
expect "a diverging run exits 1" same "$(cat damaged/status.txt)" 1
expect "it names the epoch" matches "$(cat damaged/err.txt)" '^mlp: the loss is not finite at epoch [0-9]+$'
expect "nothing written" same "$(cat damaged/m.safetensors damaged/p.svg | tr '\n' ' ')" "old model old picture "

# ---- --help ----
"$mlp" train --help >help.out 2>help.err
expect "train --help exits 0" same "$?" 0
for option in --target --no-header --images --labels --task --validation --validation-split \
    --layers --activation --init --dropout --l1 --optimizer --learning-rate --decay --momentum \
    --batch-size --epochs --seed --threads --every --save --plot --help --version; do
    expect "train --help describes $option" grep -q -- "^  $option[ ,]" help.out
done
"$mlp" predict --help >help.out 2>&1
for option in MODEL DATA.csv --no-header --images --labels --out; do
    expect "predict --help describes $option" grep -q -- "^  $option " help.out
done
expect "--version prints the version" matches "$("$mlp" --version)" '^mlp [0-9]+\.[0-9]+\.[0-9]+$'

# ---- Address-space limits: threads counted before the work, the runtime's lowered; predict ----
if asan "$mlp"; then
    echo "skipped under AddressSanitizer: the ulimit -v cases"
else
    (ulimit -v 20000; "$mlp" train all.csv --target kind --epochs 1 --threads 3 --save t.safetensors \
         >t.out 2>t.err; echo $? >t.status)
    expect "--threads that do not fit exit 1 before any work" same "$(cat t.status) $(cat t.out)" "1 "
    expect "they are named in one line" matches "$(cat t.err)" \
        '^mlp: --threads 3 does not fit under the address-space limit: at most [0-9]+ do(es)?$'
    expect "no file is written" bash -c '! ls -A | grep -q "^t\.safetensors"'
    # lattice N: N rows of x1,x2 on the lattice of all.csv.
    lattice() { awk -v n="$1" 'BEGIN { print "x1,x2"
        for (i = 0; i < n; ++i) print (i * 37 % 101) / 10 - 5 "," (i * 53 % 97) / 10 - 5 }'; }
    lattice 20000 >many.csv
    OMP_NUM_THREADS=1 "$mlp" train regress.csv --target y --task regress --seed 1 --epochs 1 \
        --every 0 --layers 512 --save wide.safetensors >/dev/null 2>&1
    "$mlp" predict wide.safetensors many.csv --out many1.csv >/dev/null 2>&1
    (ulimit -v 1500000; OMP_STACKSIZE=512M OMP_NUM_THREADS=8 "$mlp" predict wide.safetensors many.csv \
         --out many8.csv >/dev/null 2>many8.err; echo $? >many8.status)
    expect "OMP_STACKSIZE and OMP_NUM_THREADS are counted: the threads that fit run, and it says so" \
        same "$(cat many8.status) $(cat many8.err)" \
        "0 mlp: OMP_NUM_THREADS=8 does not fit under the address-space limit: running 1 thread"
    expect "with the same predictions" cmp -s many1.csv many8.csv
    # Predict in batches: 100,000 rows through layers of 4096 (1.6 GB at once) within 600 MB,
    # the text streamed to --out's temporary, the same bits as the first 2,000 rows alone.
    lattice 100000 >rows.csv
    head -n 2001 rows.csv >rows2000.csv
    OMP_NUM_THREADS=1 "$mlp" train regress.csv --target y --task regress --seed 1 --epochs 1 \
        --every 0 --layers 4096 --save w4096.safetensors >/dev/null 2>&1
    (ulimit -v 600000; unset OMP_NUM_THREADS
     "$mlp" predict w4096.safetensors rows.csv --out rows.out >/dev/null 2>rows.err
     echo $? >rows.status)
    expect "100,000 rows through a 4096 layer within 600 MB" \
        same "$(cat rows.status) $(cat rows.err)" "0 "
    "$mlp" predict w4096.safetensors rows2000.csv >rows2000.out 2>/dev/null
    expect "every row as it is alone" same "$(wc -l <rows.out) $(head -n 2001 rows.out | md5sum)" \
        "100001 $(md5sum <rows2000.out)"
fi

# ---- Standard output that fails: the help and the version too, status 1 and one line ----
for words in "--help" "train --help" "predict --help" "--version"; do
    # shellcheck disable=SC2086
    "$mlp" $words >/dev/full 2>full.err
    expect "'$words' to a full disk exits 1" same "$?" 1
    expect "'$words' to a full disk says so" same "$(cat full.err)" \
        "mlp: cannot write to standard output: No space left on device"
    # shellcheck disable=SC2086
    "$mlp" $words >&- 2>closed.err
    expect "'$words' to a closed output exits 1" same "$?" 1
    expect "'$words' to a closed output says so" same "$(cat closed.err)" \
        "mlp: cannot write to standard output: Bad file descriptor"
done

# ---- --no-header: a flag, which never takes the next word as its value ----
tail -n +2 digits.csv | cut -d, -f1,2,4 >headerless.csv
OMP_NUM_THREADS=1 "$mlp" train --no-header headerless.csv --target 2 --seed 1 --epochs 2 --every 0 \
    --save nh.safetensors >nh.out 2>&1
expect "train --no-header TABLE exits 0" same "$?" 0
"$mlp" predict nh.safetensors --no-header headerless.csv >nh.csv 2>nh.err
expect "predict MODEL --no-header TABLE exits 0" same "$? $(wc -l <nh.csv)" "0 151"
expect "its classes are column 2's" same "$(head -n 1 nh.csv)" "prediction,3,7,10"

report
