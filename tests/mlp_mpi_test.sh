#!/usr/bin/env bash
# mlp train under mpirun, on a table this script writes. Usage: mpiexec mlp mode [ranks threads
# variant], where mode is
#   same     P ranks of T threads against one process of one thread: the same stdout (the time
#            aside), model file and picture; variant plain, tcp (TCP on the loopback alone),
#            dropout or regress
#   faults   input and command-line faults, --help, the seed rank 0 draws, --check-ranks, predict,
#            and a fault of one rank alone
#   kill     a rank killed with SIGKILL mid-run
#   no_mpi   mlp built without MPI (its path given as mlp), under a launcher
# Every mpirun is bounded by timeout: a hung rank fails the test instead of stalling it.
set -u
mpiexec=$1 mlp=$2 mode=$3 ranks=${4:-1} threads=${5:-1} variant=${6:-plain}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/check.sh"

# -q: without the launcher's notices (MPI_Abort's among them), standard error holds our lines.
launch=(timeout 60 "$mpiexec" -q --oversubscribe)
# OpenMPI refuses root unless told; containers and CI run as root.
if [[ $(id -u) == 0 ]]; then launch+=(--allow-run-as-root); fi
# ob1 is the engine that runs over the btl list; another (UCX) would ignore the list.
if [[ $variant == tcp ]]; then launch+=(--mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include lo); fi
# Under AddressSanitizer, OpenMPI's allocations kept until exit are suppressed by library name,
# which only the slow unwinder finds (as in mpi_communicator_test.sh), without the list of
# suppressions used: standard error is compared whole.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
suppressions=$here/mpi_lsan.supp
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$suppressions:print_suppressions=0:fast_unwind_on_malloc=0"

# 1000 rows, three features, and three classes by region (t.csv) or a linear target (r.csv).
# With the default split 800 rows train: batches of 301 are 301, 301 and 198 rows, so 3, 3 and
# 2 chunks of 128 rows, none of them a multiple of 128 or of 4 rows, and a rank of four has no
# chunk.
awk 'BEGIN {
    print "a,b,c,k,y"
    for (i = 0; i < 1000; ++i) {
        a = (i * 37 % 101) / 10 - 5; b = (i * 53 % 97) / 10 - 5; c = (i * 29 % 89) / 10 - 4
        k = a + b > 1 ? "x" : (a - c > 0 ? "y" : "z")
        printf "%g,%g,%g,%s,%g\n", a, b, c, k, 2 * a - b + c / 2
    }
}' >t.csv
cut -d, -f1-3,5 t.csv >r.csv
args=(t.csv --target k --layers 16,8 --batch-size 301 --epochs 6 --every 1 --seed 11)
untimed() { grep -v '^trained '; }

if [[ $mode == same ]]; then
    case $variant in
        dropout) args+=(--dropout 0.25) ;;
        regress) args=(r.csv --task regress --target y "${args[@]:3}") ;;
    esac
    "$mlp" train "${args[@]}" --threads 1 --save one.st --plot one.svg >one.out 2>one.err
    expect "one process exits 0" same "$?" 0
    "${launch[@]}" -np "$ranks" "$mlp" train "${args[@]}" --threads "$threads" --check-ranks 1 \
        --save ranks.st --plot ranks.svg >ranks.out 2>ranks.err
    expect "$ranks x $threads ($variant) exits 0" same "$?" 0
    expect "nothing on standard error" same "$(cat ranks.err)" ""
    expect "the same lines, once: rank 0's" \
        same "$(sed 's/ranks\./one./' ranks.out | untimed)" "$(untimed <one.out)"
    expect "the same model file" cmp one.st ranks.st
    expect "the same picture" cmp one.svg ranks.svg
    expect "no other file" same "$(listing .)" \
        "one.err one.out one.st one.svg r.csv ranks.err ranks.out ranks.st ranks.svg t.csv "
    report
    exit
fi

if [[ $mode == faults ]]; then
    echo old >m.st
    # Every rank reads the same input, so every rank fails alike; rank 0 alone says so.
    faults=(
        "1|mlp: t.csv: no column 'nope'|t.csv --target nope"
        "1|mlp: missing.csv: cannot read: No such file or directory|missing.csv --target k"
        "2|mlp: --epochs must be from 1 to 1000000, not 0|t.csv --target k --epochs 0"
        "2|mlp: --check-ranks must be from 0 to 1000000, not 1000001|t.csv --target k
            --check-ranks 1000001"
        "1|mlp: cannot create a temporary file beside 'no/m.st': No such file or directory|t.csv
            --target k --save no/m.st"
    )
    for row in "${faults[@]}"; do
        status=${row%%|*} rest=${row#*|}
        line=${rest%%|*}
        read -ra fault_args -d '' <<<"${rest#*|}"
        words="${fault_args[*]}"
        "${launch[@]}" -np 3 "$mlp" train --seed 1 --save m.st "${fault_args[@]}" >f.out 2>f.err
        expect "$words: status $status" same "$?" "$status"
        expect "$words: one line" same "$(cat f.err)" "$line"
        expect "$words: nothing on standard output" same "$(cat f.out)" ""
    done
    expect "the old model is intact" same "$(cat m.st)" old
    expect "and no temporary is left" same "$(listing .)" "f.err f.out m.st r.csv t.csv "

    "${launch[@]}" -np 3 "$mlp" train --help >h.out 2>h.err
    expect "--help exits 0" same "$?" 0
    expect "--help once" same "$(cat h.out)" "$("$mlp" train --help)"

    # Without --seed, rank 0 draws it and every rank takes it: the weights agree after every
    # epoch, and the seed line is printed once.
    "${launch[@]}" -np 3 "$mlp" train t.csv --target k --epochs 3 --check-ranks 1 >s.out 2>s.err
    expect "a drawn seed: exits 0" same "$?" 0
    expect "one seed line" same "$(grep -c '^seed [0-9]*$' s.out)" 1
    expect "nothing on standard error" same "$(cat s.err)" ""

    # Rank 0 seeded apart from the others: --check-ranks stops the run at its first check.
    "${launch[@]}" -np 1 "$mlp" train t.csv --target k --seed 1 --epochs 4 --check-ranks 2 \
        --save m.st : -np 2 "$mlp" train t.csv --target k --seed 2 --epochs 4 --check-ranks 2 \
        --save m.st >c.out 2>c.err
    expect "weights that differ: status 1" same "$?" 1
    expect "weights that differ: the line" same "$(cat c.err)" \
        "mlp: rank 1's weights differ from rank 0's after epoch 2"
    expect "weights that differ: no model" same "$(cat m.st)" old

    # A fault of rank 1 alone (its file is missing, as on a machine without it): rank 0 trains
    # on, so rank 1 reports it itself and ends the run.
    start=$SECONDS
    "${launch[@]}" -np 1 "$mlp" train t.csv --target k --seed 1 --epochs 1000000 --save m.st : \
        -np 1 "$mlp" train gone.csv --target k --seed 1 --epochs 1000000 --save m.st \
        >g.out 2>g.err
    expect "one rank's fault: status 1" same "$?" 1
    expect "one rank's fault: its line" same "$(cat g.err)" \
        "mlp: rank 1: gone.csv: cannot read: No such file or directory"
    expect "one rank's fault: within 30 s" test $((SECONDS - start)) -lt 30
    expect "one rank's fault: no model" same "$(cat m.st)" old

    # predict runs on rank 0 alone: one wrote line, the predictions of one process.
    "$mlp" train t.csv --target k --seed 1 --epochs 2 --save p.st >/dev/null
    "$mlp" predict p.st t.csv --out one.csv >/dev/null 2>&1
    "${launch[@]}" -np 3 "$mlp" predict p.st t.csv --out ranks.csv >p.out 2>p.err
    expect "predict exits 0" same "$?" 0
    expect "predict: one wrote line" same "$(cat p.out)" "wrote ranks.csv"
    expect "predict: the same predictions" cmp one.csv ranks.csv
    report
    exit
fi

# Rank 1 killed with SIGKILL once rank 0 prints epoch lines: the launcher ends the run at once
# with a status of its own (not timeout's 124), rank 0's staged model goes with it.
if [[ $mode == kill ]]; then
    echo old >m.st
    "${launch[@]}" -np 3 "$mlp" train t.csv --target k --seed 1 --epochs 1000000 --every 100 \
        --save m.st --plot m.svg >k.out 2>k.err &
    run=$!
    descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
    rank_1() {
        local p
        for p in $(descendants "$run"); do
            tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx OMPI_COMM_WORLD_RANK=1 &&
                echo "$p"
        done
    }
    expect "epoch lines appear" wait_for k.out '^epoch'
    victim=$(rank_1)
    expect "rank 1 found" test -n "$victim"
    start=$SECONDS
    kill -KILL $victim
    wait "$run"
    status=$?
    expect "a killed rank: a non-zero status, not the timeout's" \
        test "$status" != 0 -a "$status" != 124
    expect "within 30 s" test $((SECONDS - start)) -lt 30
    expect "the old model is intact" same "$(cat m.st)" old
    expect "no picture, no temporary" same "$(listing .)" "k.err k.out m.st r.csv t.csv "
    report
    exit
fi

# mlp built without MPI: alone it trains as ever; as one of the ranks of a launcher it refuses
# with one line (from rank 0 only) and status 2, rather than train P models side by side.
if [[ $mode == no_mpi ]]; then
    refusal="mlp: built without MPI support: run it without mpirun"
    "$mlp" train t.csv --target k --seed 1 --epochs 2 >a.out 2>a.err
    expect "alone: exits 0" same "$?" 0
    OMPI_COMM_WORLD_SIZE=2 OMPI_COMM_WORLD_RANK=0 "$mlp" train t.csv --target k >v.out 2>v.err
    expect "a launcher's variables: status 2" same "$?" 2
    expect "a launcher's variables: the line" same "$(cat v.err)" "$refusal"
    "${launch[@]}" -np 3 "$mlp" train t.csv --target k --save m.st >r.out 2>r.err
    expect "under mpirun: status 2" same "$?" 2
    expect "under mpirun: one line" same "$(cat r.err)" "$refusal"
    expect "under mpirun: no model" test ! -e m.st
    report
    exit
fi

echo "unknown mode $mode"
exit 1
