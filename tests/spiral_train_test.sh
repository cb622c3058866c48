#!/usr/bin/env bash
# End-to-end check of spiral_train and of spiral_plot --model: the output lines and their
# format, one seed giving the same model and picture bytes on every run and at every thread
# count, a default run that learns, a saved model that spiral_plot draws, bad command lines
# (status 2, one line, nothing written), a diverging run and unwritable files (status 1, nothing
# replaced), and damaged model files refused with the loader's message.
set -u
train=$1
plot=$2
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
matches() { [[ $1 =~ $2 ]] || { echo "  '$1' does not match '$2'"; return 1; }; }
header() { LC_ALL=C head -c 4096 "$1" | tr -c '[:print:]' ' '; }  # the model's header, roughly

# A short run: every line in its format, in order, and nothing else.
small=(--points 30 --epochs 250 --every 100 --hidden 16)
OMP_NUM_THREADS=1 "$train" --seed 7 "${small[@]}" --save a.safetensors --plot a.svg >a.out 2>a.err
expect "a seeded run exits 0" same "$?" 0
expect "a run is silent on standard error" same "$(cat a.err)" ""
number='[0-9]+\.[0-9]{6}'
share='[01]\.[0-9]{4}'
pattern="^seed 7
epoch 100/250  loss $number  accuracy $share  learning rate 0\.0499975
epoch 200/250  loss $number  accuracy $share  learning rate 0\.0499950
epoch 250/250  loss $number  accuracy $share  learning rate 0\.0499938
validation  loss $number  accuracy $share
trained 250 epochs in [0-9]+\.[0-9]{2} s, [0-9]+ epochs/s
wrote a\.safetensors
wrote a\.svg$"
expect "the lines, their order and their format" matches "$(cat a.out)" "$pattern"

# One seed, one result: again, at the default thread count, and with the options reordered.
"$train" "${small[@]}" --plot b.svg --seed 7 --save b.safetensors >/dev/null 2>&1
expect "the same seed gives the same model at any thread count" cmp -s a.safetensors b.safetensors
expect "the same seed gives the same picture at any thread count" cmp -s a.svg b.svg
OMP_NUM_THREADS=1 "$train" --seed 8 "${small[@]}" --save c.safetensors >/dev/null 2>&1
expect "another seed gives another model" bash -c '! cmp -s a.safetensors c.safetensors'

# Without --seed the seed printed is the one saved, and it repeats the run.
OMP_NUM_THREADS=1 "$train" "${small[@]}" --save d.safetensors >d.out 2>&1
seed=$(sed -n 's/^seed \([0-9]*\)$/\1/p' d.out)
expect "a run without --seed prints its seed" matches "$seed" '^[0-9]+$'
expect "and saves it" grep -q "\"seed\":\"$seed\"" <(header d.safetensors)
OMP_NUM_THREADS=1 "$train" --seed "$seed" "${small[@]}" --save e.safetensors >/dev/null 2>&1
expect "the printed seed repeats the run" cmp -s d.safetensors e.safetensors

# The metadata, all strings; momentum only for sgd.
meta='"__metadata__":{"activation":"relu","classes":"3","decay":"5e-07","epochs":"250","format":"spiral-mlp","hidden":"16","learning_rate":"0.05","optimizer":"adam","output":"softmax","points":"30","seed":"7","version":"1"}'
expect "the adam run's metadata" grep -qF "$meta" <(header a.safetensors)
OMP_NUM_THREADS=1 "$train" --seed 7 --points 5 --epochs 3 --every 0 --optimizer sgd --save s.safetensors >s.out 2>&1
sgd='"decay":"0.001","epochs":"3","format":"spiral-mlp","hidden":"64","learning_rate":"1","momentum":"0.9","optimizer":"sgd"'
expect "the sgd run's metadata" grep -qF "$sgd" <(header s.safetensors)
expect "--every 0 prints no epoch line" same "$(grep -c '^epoch' s.out)" 0

# Epoch lines: each multiple of --every and the last, never one twice; one curve point each.
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 25 --every 10 --plot f.svg >f.out 2>&1
expect "multiples of --every and the last epoch" \
    same "$(sed -n 's/^epoch \([0-9]*\)\/25 .*/\1/p' f.out | tr '\n' ' ')" "10 20 25 "
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 20 --every 10 >g.out 2>&1
expect "the last epoch once when it is a multiple" \
    same "$(sed -n 's/^epoch \([0-9]*\)\/20 .*/\1/p' g.out | tr '\n' ' ')" "10 20 "
expect "four curves" same "$(grep -c '<polyline' f.svg)" 4
expect "three points per curve" \
    same "$(grep -o 'points="[^"]*"' f.svg | awk '{ print NF }' | sort -u)" 3
expect "the picture is well-formed XML" xmllint --noout f.svg
expect "the picture says the network is trained" grep -q '<title>[^<]* a trained network' f.svg
expect "5 x 3 training points" same "$(grep -c '<circle class="point ' f.svg)" 15
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 25 --every 0 --plot h.svg >/dev/null 2>&1
expect "no curves with --every 0" same "$(grep -c '<polyline' h.svg)" 0

# The default run learns: training accuracy at least 0.95, validation at least 0.80.
OMP_NUM_THREADS=1 "$train" --seed 1 --save default.safetensors >default.out 2>&1
expect "a default run prints 10 epoch lines" same "$(grep -c '^epoch [0-9]*/10000 ' default.out)" 10
expect "a default run reaches 0.95 on the training spiral" \
    awk '/^epoch 10000\/10000/ { ok = $7 >= 0.95 } END { exit !ok }' default.out
expect "and 0.80 on the validation spiral" \
    awk '/^validation/ { ok = $5 >= 0.80 } END { exit !ok }' default.out

# spiral_plot draws the saved model over the training spiral of the same seed.
"$plot" --model default.safetensors --seed 1 --grid 40 --out model.svg >model.out 2>model.err
expect "spiral_plot --model exits 0" same "$?" 0
expect "it prints the accuracy, then what it wrote" \
    matches "$(cat model.out)" "^accuracy $share
spiral_plot: wrote model\.svg$"
expect "the model's accuracy on its training points" \
    awk '/^accuracy/ { ok = $2 >= 0.95 } END { exit !ok }' model.out
expect "its title says the network is trained" grep -q '<title>[^<]* a trained network' model.svg
expect "points and classes are the model's" same "$(grep -c '<circle class="point ' model.svg)" 300

# Bad command lines: status 2, one line naming the option, nothing on standard output, and no
# file written or replaced.
bad_cases=(
    "--bogus" "stray" "-x" "--seed" "--seed -1" "--seed 4294967296" "--points 0" "--points 100001"
    "--classes 1" "--classes 13" "--hidden 0" "--hidden 4097" "--epochs 0" "--epochs 100000001"
    "--epochs 1e3" "--optimizer" "--optimizer rmsprop" "--learning-rate 0" "--learning-rate -1"
    "--learning-rate nan" "--learning-rate inf" "--learning-rate 1e-50" "--learning-rate abc"
    "--learning-rate= 1" "--decay -1" "--decay nan" "--decay 1e39" "--momentum 0.5"
    "--optimizer sgd --momentum 1" "--optimizer sgd --momentum 0.99999999"
    "--optimizer sgd --momentum -0.1" "--optimizer sgd --momentum nan" "--every -1" "--every"
    "--save" "--plot=" "--help=yes" "--version=yes"
)
mkdir bad
printf 'old model\n' >bad/old.safetensors
printf 'old picture\n' >bad/old.svg
for case in "${bad_cases[@]}"; do
    # shellcheck disable=SC2086  # the case is split into its words on purpose
    (cd bad && "$train" --epochs 5 --save new.safetensors --plot new.svg $case >out.txt 2>err.txt
     echo $? >status.txt
     "$train" --epochs 5 --save old.safetensors --plot old.svg $case >/dev/null 2>&1)
    expect "'$case' exits 2" same "$(cat bad/status.txt)" 2
    expect "'$case' prints one line on standard error" \
        same "$(wc -l <bad/err.txt) $(grep -c '^spiral_train: ' bad/err.txt)" "1 1"
    name=$(tr ' ' '\n' <<<"$case" | grep -- '^-' | tail -n 1 | sed 's/=.*//')
    expect "'$case' names ${name:-the argument}" grep -q -- "${name:-stray}" bad/err.txt
    expect "'$case' prints nothing on standard output" same "$(cat bad/out.txt)" ""
    expect "'$case' writes and replaces nothing" \
        same "$(listing bad) $(cat bad/old.safetensors bad/old.svg | tr '\n' ' ')" \
        "err.txt old.safetensors old.svg out.txt status.txt  old model old picture "
    rm -f bad/new.safetensors bad/new.svg
done
(cd bad && "$train" --save same.out --plot same.out >out.txt 2>err.txt; echo $? >status.txt)
expect "--save and --plot naming one file exits 2" same "$(cat bad/status.txt) $(cat bad/err.txt)" \
    "2 spiral_train: --save and --plot name the same file"
expect "a range error names the limits" same "$(cd bad && "$train" --hidden 4097 2>&1)" \
    "spiral_train: --hidden must be from 1 to 4096, not 4097"
expect "a real range error says what is allowed" \
    same "$(cd bad && "$train" --optimizer sgd --momentum nan 2>&1)" \
    "spiral_train: --momentum must be from 0 to below 1, not nan"
expect "an unknown optimizer is named" same "$(cd bad && "$train" --optimizer=rmsprop 2>&1)" \
    "spiral_train: --optimizer must be adam or sgd, not 'rmsprop'"

# Divergence: a learning rate of 1e30 sends the weights past the float range in one step. No
# epoch line for the epoch whose loss is not finite, status 1, nothing written or replaced.
mkdir diverge
printf 'old model\n' >diverge/m.safetensors
(cd diverge && "$train" --seed 1 --optimizer sgd --learning-rate 1e30 --epochs 50 --every 1 \
     --save m.safetensors --plot p.svg >out.txt 2>err.txt; echo $? >status.txt)
expect "a diverging run exits 1" same "$(cat diverge/status.txt)" 1
expect "it names the epoch" same "$(cat diverge/err.txt)" "spiral_train: the loss is not finite at epoch 2"
expect "the epochs before it print their line" same "$(grep -c '^epoch' diverge/out.txt)" 1
expect "no model or picture written" same "$(listing diverge) $(cat diverge/m.safetensors)" \
    "err.txt m.safetensors out.txt status.txt  old model"

# A file that cannot be written: status 1, one line naming it, neither file replaced.
mkdir unwritable unwritable/folder
printf 'old model\n' >unwritable/m.safetensors
(cd unwritable && "$train" --epochs 5 --save m.safetensors --plot missing/p.svg >out.txt 2>err.txt
 echo $? >status.txt)
expect "a missing folder exits 1" same "$(cat unwritable/status.txt)" 1
expect "it names the file" matches "$(cat unwritable/err.txt)" "^spiral_train: [^
]*'missing/p\.svg[^
]*$"
expect "the model beside it is not replaced" same "$(cat unwritable/m.safetensors)" "old model"
(cd unwritable && "$train" --epochs 5 --save m.safetensors --plot folder >/dev/null 2>err.txt
 echo $? >status.txt)
expect "a folder as the picture exits 1" same "$(cat unwritable/status.txt) $(wc -l <unwritable/err.txt)" "1 1"
expect "and replaces nothing" same "$(cat unwritable/m.safetensors) $(ls -A unwritable/folder)" "old model "
expect "no temporary file left" same "$(listing unwritable)" "err.txt folder m.safetensors out.txt status.txt "

# Damaged model files: spiral_plot prints the loader's message, exits 1, keeps --out as it was.
mkdir damaged
cp a.safetensors damaged/good.safetensors
printf 'old picture\n' >damaged/out.svg
head -c 100 a.safetensors >damaged/truncated.safetensors
LC_ALL=C sed 's/"F32"/"F16"/' a.safetensors >damaged/garbled.safetensors
LC_ALL=C sed 's/"shape":\[3\]/"shape":[4]/' a.safetensors >damaged/misshaped.safetensors
length=$(od -An -tu8 -N8 a.safetensors | tr -d ' ')
damaged_cases=(
    "truncated|the header length $length runs past the end of the file"
    "garbled|tensor 'dense1.biases' is not F32"
    "misshaped|the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1"
    "missing|cannot read: No such file or directory"
)
for case in "${damaged_cases[@]}"; do
    file=${case%%|*}.safetensors
    (cd damaged && "$plot" --model "$file" --out out.svg >out.txt 2>err.txt; echo $? >status.txt)
    expect "$file exits 1" same "$(cat damaged/status.txt)" 1
    expect "$file gives the loader's message" same "$(cat damaged/err.txt)" \
        "spiral_plot: load_model: '$file': ${case#*|}"
    expect "$file prints nothing on standard output" same "$(cat damaged/out.txt)" ""
    expect "$file leaves --out as it was" same "$(cat damaged/out.svg)" "old picture"
done
(cd damaged && "$plot" --model good.safetensors --classes 4 --out out.svg >out.txt 2>err.txt
 echo $? >status.txt)
expect "another --classes than the model's exits 2" same "$(cat damaged/status.txt)" 2
expect "it names --classes" same "$(cat damaged/err.txt)" "spiral_plot: --classes must be the model's 3, not 4"
expect "and writes nothing" same "$(cat damaged/out.svg) $(cat damaged/out.txt)" "old picture "

# --help lists every option and the exit statuses; --version prints one line.
"$train" --help >help.out 2>help.err
expect "--help exits 0" same "$?" 0
for option in --seed --points --classes --hidden --epochs --optimizer --learning-rate --decay \
    --momentum --every --save --plot --help --version; do
    expect "--help describes $option" grep -q -- "^  $option " help.out
done
expect "--help lists the exit statuses" grep -q '^Exit status: 0 on success, 1 ' help.out
expect "--version prints the version" matches "$("$train" --version)" '^spiral_train [0-9]+\.[0-9]+\.[0-9]+$'

report
