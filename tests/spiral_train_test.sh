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

# Epoch lines: each multiple of --every and the last, never one twice; the curves keep every
# epoch (up to 1000 of them), whatever is printed.
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 25 --every 10 --plot f.svg >f.out 2>&1
expect "multiples of --every and the last epoch" \
    same "$(sed -n 's/^epoch \([0-9]*\)\/25 .*/\1/p' f.out | tr '\n' ' ')" "10 20 25 "
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 20 --every 10 >g.out 2>&1
expect "the last epoch once when it is a multiple" \
    same "$(sed -n 's/^epoch \([0-9]*\)\/20 .*/\1/p' g.out | tr '\n' ' ')" "10 20 "
expect "four curves" same "$(grep -c '<polyline' f.svg)" 4
expect "a point per epoch on each curve" \
    same "$(grep -o 'points="[^"]*"' f.svg | awk '{ print NF }' | sort -u)" 25
expect "the picture is well-formed XML" xmllint --noout f.svg
expect "the picture says the network is trained" grep -q '<title>[^<]* a trained network' f.svg
expect "5 x 3 training points" same "$(grep -c '<circle class="point ' f.svg)" 15
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 25 --every 0 --plot h.svg >/dev/null 2>&1
expect "--every 0 still draws the four curves" same "$(grep -c '<polyline' h.svg)" 4
expect "the same curves as with epoch lines" \
    same "$(grep '<polyline' h.svg)" "$(grep '<polyline' f.svg)"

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
# The help to an output that fails is a failed write like any other: status 1 and one line.
for output in "/dev/full:No space left on device" "closed:Bad file descriptor"; do
    if [ "${output%%:*}" = closed ]; then "$train" --help >&- 2>help.err
    else "$train" --help >"${output%%:*}" 2>help.err; fi
    expect "--help to ${output%%:*} exits 1 and says so" same "$? $(cat help.err)" \
        "1 spiral_train: cannot write to standard output: ${output#*:}"
done


# One file under two spellings is a bad command line: status 2, one line, nothing written.
mkdir clash clash/sub
printf 'old model\n' >clash/a
ln -s a clash/link
ln -s new clash/dangling
clash_cases=("a ./a" "a sub/../a" "a link" "./link $PWD/clash/a" "new ./new" "new dangling")
for case in "${clash_cases[@]}"; do
    read -r save plot <<<"$case"
    (cd clash && "$train" --epochs 5 --save "$save" --plot "$plot" >out.txt 2>err.txt
     echo $? >status.txt)
    expect "'$case' exits 2" same "$(cat clash/status.txt)" 2
    expect "'$case' is named" same "$(cat clash/err.txt)" \
        "spiral_train: --save and --plot name the same file"
    expect "'$case' writes and replaces nothing" \
        same "$(listing clash) $(cat clash/a) $(cat clash/out.txt)" \
        "a dangling err.txt link out.txt status.txt sub  old model "
done

# Every output is created before the first epoch: a file that cannot be written ends a run of
# 100,000,000 epochs at once, before the seed line. A name of 250 bytes, whose temporary name
# would be longer than a name may be, works.
mkdir early
(cd early && timeout 20 "$train" --epochs 100000000 --save m.safetensors --plot missing/p.svg \
     >out.txt 2>err.txt; echo $? >status.txt)
expect "an unwritable file fails before the first epoch" \
    same "$(cat early/status.txt) $(cat early/out.txt)" "1 "
expect "it names the file" same "$(cat early/err.txt)" \
    "spiral_train: cannot create a temporary file beside 'missing/p.svg': No such file or directory"
expect "nothing is left beside the other file" same "$(listing early)" "err.txt out.txt status.txt "
long=$(printf 'n%.0s' {1..250})
(cd early && "$train" --seed 1 --epochs 5 --every 0 --save "$long" >/dev/null 2>&1; echo $? >status.txt)
expect "a 250-byte name is written" same "$(cat early/status.txt) $(listing early)" \
    "0 err.txt $long out.txt status.txt "

# A target that is not a regular file is refused before any work, and stays what it was: a
# fifo, and (as root) a private copy of the null device, never the machine's own.
mkdir special
mkfifo special/fifo
targets=(special/fifo)
mknod special/null c 1 3 2>/dev/null && targets+=(special/null)
for target in "${targets[@]}"; do
    "$train" --epochs 5 --save "$target" >special/out.txt 2>special/err.txt
    expect "$target as --save exits 1" same "$? $(cat special/out.txt)" "1 "
    expect "$target is named" same "$(cat special/err.txt)" \
        "spiral_train: cannot replace '$target': not a regular file"
done
expect "the fifo is still a fifo" [ -p special/fifo ]
[ -e special/null ] && expect "the device is still a device" [ -c special/null ]

# Replacing keeps the target's mode and follows a link to the file it names; a hard link to the
# old file keeps the old content.
mkdir attributes
printf 'old model\n' >attributes/private.safetensors
chmod 600 attributes/private.safetensors
ln attributes/private.safetensors attributes/hard
ln -s private.safetensors attributes/link
printf 'old model\n' >attributes/direct.safetensors
chmod 640 attributes/direct.safetensors
(cd attributes && "$train" --seed 1 --epochs 5 --every 0 --save direct.safetensors >/dev/null 2>&1)
expect "the mode is kept" same "$(stat -c %a attributes/direct.safetensors)" 640
(cd attributes && "$train" --seed 1 --epochs 5 --every 0 --save link >/dev/null 2>&1)
expect "the mode of the file a link names is kept" \
    same "$(stat -c %a attributes/private.safetensors)" 600
expect "the link is still a link" [ -L attributes/link ]
expect "the file it names is replaced" \
    grep -q '"format":"spiral-mlp"' <(header attributes/private.safetensors)
expect "a hard link keeps the old content" same "$(cat attributes/hard)" "old model"
(umask 077 && cd attributes && "$train" --seed 1 --epochs 5 --every 0 --save new >/dev/null 2>&1)
expect "a new file gets the umask's mode" same "$(stat -c %a attributes/new)" 600

# SIGINT and SIGTERM during the epochs: status 130 and 143, the old files as they were, no
# temporary left. env undoes the SIGINT that a script's background jobs ignore.
mkdir signals
printf 'old model\n' >signals/m.safetensors
for signal in INT:130 TERM:143; do
    # The last round's out.txt would let wait_for see its seed line before this round's run
    # has even started, and the signal would reach the subshell instead.
    rm -f signals/out.txt
    (cd signals && exec env --default-signal=INT "$train" --seed 1 --epochs 100000000 --every 0 \
         --save m.safetensors --plot p.svg >out.txt 2>err.txt) &
    pid=$!
    wait_for signals/out.txt '^seed'
    kill -s "${signal%:*}" "$pid"
    wait "$pid"
    expect "SIG${signal%:*} exits ${signal#*:}" same "$?" "${signal#*:}"
    expect "SIG${signal%:*} leaves the files as they were" \
        same "$(listing signals) $(cat signals/m.safetensors) $(cat signals/err.txt)" \
        "err.txt m.safetensors out.txt  old model "
done

# Standard output that fails: a closed pipe or a full disk end the run with status 1 and one
# line, before any file is written.
mkdir stdout
"$train" --seed 1 --epochs 3000 --every 1 --save stdout/m.safetensors 2>stdout/err.txt | head -n 1 >/dev/null
expect "a closed pipe exits 1" same "${PIPESTATUS[0]}" 1
expect "it says so" same "$(cat stdout/err.txt)" \
    "spiral_train: cannot write to standard output: Broken pipe"
"$train" --seed 1 --epochs 5 --save stdout/m.safetensors >/dev/full 2>stdout/err.txt
expect "a full standard output exits 1" same "$?" 1
expect "it says so" same "$(cat stdout/err.txt)" \
    "spiral_train: cannot write to standard output: No space left on device"
expect "and neither writes the model" same "$(listing stdout)" "err.txt "

# Work that cannot fit is refused before it starts (about 158 GB here), with a clear line.
"$train" --points 100000 --classes 12 --hidden 4096 --save stdout/m.safetensors >stdout/out.txt 2>stdout/err.txt
expect "too much work exits 1" same "$? $(cat stdout/out.txt)" "1 "
expect "it says how much" matches "$(cat stdout/err.txt)" \
    '^spiral_train: the training needs about [0-9]+ MB of memory, more than the [0-9]+ MB available$'
if asan "$train"; then
    echo "skipped under AddressSanitizer: the ulimit -v cases"
else
    (ulimit -v 300000; "$train" --seed 1 --points 100000 --epochs 2 >stdout/out.txt 2>stdout/err.txt
     echo $? >stdout/status.txt)
    expect "an address-space limit is counted" same "$(cat stdout/status.txt) $(cat stdout/out.txt)" "1 "
    expect "and named" matches "$(cat stdout/err.txt)" \
        '^spiral_train: the training needs about 663 MB of memory, more than the [0-9]+ MB available$'
    # Threads counted with their stacks: --threads that do not fit refused before any work.
    (ulimit -v 20000; "$train" --seed 7 "${small[@]}" --threads 3 --save stdout/fit.safetensors \
         >stdout/out.txt 2>stdout/err.txt; echo $? >stdout/status.txt)
    expect "--threads that do not fit exit 1 before any work" \
        same "$(cat stdout/status.txt) $(cat stdout/out.txt) $(listing stdout)" \
        "1  err.txt out.txt status.txt "
    expect "they are named in one line" matches "$(cat stdout/err.txt)" \
        '^spiral_train: --threads 3 does not fit under the address-space limit: at most [0-9]+ do(es)?$'
    # OMP_NUM_THREADS lowered to what fits, and said: 1.4 GB leaves no room for a second
    # 512 MB stack. The same model as one thread's.
    (ulimit -v 1500000; OMP_STACKSIZE=512M OMP_NUM_THREADS=8 "$train" --seed 7 "${small[@]}" \
         --save stdout/fit.safetensors >/dev/null 2>stdout/err.txt; echo $? >stdout/status.txt)
    expect "OMP_NUM_THREADS that does not fit runs the threads that fit, and says so" \
        same "$(cat stdout/status.txt) $(cat stdout/err.txt)" \
        "0 spiral_train: OMP_NUM_THREADS=8 does not fit under the address-space limit: running 1 thread"
    expect "with the same model" cmp -s a.safetensors stdout/fit.safetensors
    rm stdout/fit.safetensors
fi

# The curves keep at most 1000 points each, the last epoch among them, whatever --every is;
# up to 1000 epoch lines, every one.
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 2999 --every 1 --plot thin.svg >/dev/null 2>&1
expect "1000 points per curve at 2999 epoch lines" \
    same "$(grep -o 'points="[^"]*"' thin.svg | awk '{ print NF }' | sort -u)" 1000
expect "the last epoch ends each curve" \
    same "$(grep -o 'points="[^"]*"' thin.svg | awk '{ print $NF }' | cut -d, -f1 | sort -u)" 1272.00
OMP_NUM_THREADS=1 "$train" --seed 3 --points 5 --epochs 1000 --every 1 --plot all.svg >/dev/null 2>&1
expect "every point at 1000 epoch lines" \
    same "$(grep -o 'points="[^"]*"' all.svg | awk '{ print NF }' | sort -u)" 1000

report
