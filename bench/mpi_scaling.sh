#!/usr/bin/env bash
# What the ranks cost and what they buy, side by side in one run, from mlp's own "epochs/s"
# line (its training loop, not the reading of the data): Fashion-MNIST (60,000 x 784 -> 64 or
# 256 -> ReLU -> 10, Adam) full batch on P = 1 to 4 ranks of 3 threads each against one process
# of 3P threads (the same cores, the gradients crossing processes through shared memory),
# written to docs/ranks.csv (hidden,ranks,threads,epochs_per_s; ranks 1 is the one process of
# that many threads) for bench/scaling_svg.py, and 784 -> 256 -> 10 in batches of 1,024 in one
# process of T threads against mpirun -np 2 of T threads each over TCP on the loopback alone,
# for each T given. Every pair gives the same model file, which the script checks. A
# measurement, not a test. From the repo root, after a build with MPI:
#   bench/mpi_scaling.sh [T...]       (T: threads per rank of the TCP pair, default 1 and 4)
# Environment: MLP names the program (default build/default/programs/mlp), EPOCHS the full
# batch's epochs (default 40), BATCH_EPOCHS the batches' (default 3), REPEATS each run's count
# (default 3; the best rate counts).
set -euo pipefail
cd "$(dirname "$0")/.."

mlp=${MLP:-build/default/programs/mlp}
threads=("$@")
[[ ${#threads[@]} -gt 0 ]] || threads=(1 4)
epochs=${EPOCHS:-40}
batch_epochs=${BATCH_EPOCHS:-3}
repeats=${REPEATS:-3}
data=/usr/share/datasets/fashion-mnist
if [[ ! -x $mlp ]]; then
    echo "mpi_scaling.sh: no $mlp; build it first (cmake --workflow --preset test)" >&2
    exit 2
fi
if [[ ! -r $data/train-images-idx3-ubyte.gz ]]; then
    echo "mpi_scaling.sh: no $data; apt-get install dataset-fashion-mnist" >&2
    exit 2
fi
launch=(mpirun -q --oversubscribe --bind-to none)
if [[ $(id -u) == 0 ]]; then launch+=(--allow-run-as-root); fi
tcp=(--mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include lo)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# best NAME LAUNCH... -- TRAIN...: the best epochs/s of $repeats runs; the model of the first
# run is kept as $work/NAME.safetensors.
best() {
    local name=$1 prefix=()
    shift
    while [[ $1 != -- ]]; do
        prefix+=("$1")
        shift
    done
    shift
    local rate top=0
    for ((r = 0; r < repeats; ++r)); do
        "${prefix[@]}" "$mlp" train --images "$data/train-images-idx3-ubyte.gz" \
            --labels "$data/train-labels-idx1-ubyte.gz" --every 0 --seed 1 "$@" \
            --save "$work/$name.$r.safetensors" >"$work/out.txt"
        rate=$(sed -n 's/^trained .* \([0-9.e+]*\) epochs\/s$/\1/p' "$work/out.txt")
        top=$(awk -v a="$top" -v b="$rate" 'BEGIN { print (b > a) ? b : a }')
    done
    mv "$work/$name.0.safetensors" "$work/$name.safetensors"
    echo "$top"
}
# same A B: the two runs' model files are the same bytes.
same() { cmp -s "$work/$1.safetensors" "$work/$2.safetensors" && echo "same model" || echo "MODELS DIFFER"; }

csv=docs/ranks.csv
echo "hidden,ranks,threads,epochs_per_s" >"$csv"
for hidden in 64 256; do
    full=(--layers "$hidden" --batch-size 60000 --epochs "$epochs")
    for ranks in 1 2 3 4; do
        t=$((3 * ranks))
        one=$(best "one$t" -- "${full[@]}" --threads "$t")
        if ((ranks == 1)); then
            spread=$one
        else
            spread=$(best "ranks$ranks" "${launch[@]}" -np "$ranks" -- "${full[@]}" --threads 3)
        fi
        echo "$hidden,1,$t,$one" >>"$csv"
        ((ranks == 1)) || echo "$hidden,$ranks,3,$spread" >>"$csv"
        ((ranks == 1)) || awk -v h="$hidden" -v p="$ranks" -v t="$t" -v a="$one" -v b="$spread" \
            -v s="$(same "one$t" "ranks$ranks")" 'BEGIN {
            printf "784->%s->10 full batch: 1 process x %s threads %.2f epochs/s, %s ranks x 3 threads %.2f: %.2f of one process (%s)\n",
                   h, t, a, p, b, b / a, s }'
    done
done
for t in "${threads[@]}"; do
    batches=(--layers 256 --batch-size 1024 --epochs "$batch_epochs" --threads "$t")
    one=$(best one -- "${batches[@]}")
    two=$(best two "${launch[@]}" "${tcp[@]}" -np 2 -- "${batches[@]}")
    awk -v t="$t" -v a="$one" -v b="$two" -v s="$(same one two)" 'BEGIN {
        printf "784->256->10 batches of 1,024: 1 rank x %s threads %.3f epochs/s, 2 ranks over TCP %.3f: %.2fx (%s)\n",
               t, a, b, b / a, s }'
done
