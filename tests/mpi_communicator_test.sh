#!/usr/bin/env bash
# The chunk tree across P real ranks (tests/mpi_communicator_test.cpp, and a network trained on
# them, tests/mpi_network_test.cpp). Usage: mpiexec program ranks mode [lines [argument]], where
# mode is shared (the launcher's default transports), tcp (TCP on the loopback alone, so the
# network path runs), fail (one rank throws) or kill (one rank is killed with SIGKILL); lines is
# how many lines rank 0 prints (6), argument one more for the program under mpirun. Every run is
# bounded by timeout: a hung rank fails the test instead of stalling it.
set -uo pipefail
mpiexec=$1 program=$2 ranks=$3 mode=$4 lines=${5:-6}
extra=("${@:6}")

launch=("$mpiexec" --oversubscribe -np "$ranks")
# OpenMPI refuses root unless told; containers and CI run as root.
if [[ $(id -u) == 0 ]]; then launch+=(--allow-run-as-root); fi
# ob1 is the engine that runs over the btl list; another (UCX) would ignore the list.
case $mode in
    tcp) launch+=(--mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include lo) ;;
esac
# Under AddressSanitizer: OpenMPI keeps allocations until exit and unloads the components that
# made them, so only the slow unwinder names their libraries for the suppressions. Unused
# elsewhere.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
suppressions="$(dirname "$0")/mpi_lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$suppressions:fast_unwind_on_malloc=0"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() { echo "FAIL: $*"; cat "$out"/* 2>/dev/null; exit 1; }

if [[ $mode == shared || $mode == tcp ]]; then
    "$program" --plain >"$out/plain" || fail "--plain exited with $?"
    timeout 60 "${launch[@]}" "$program" ${extra[@]+"${extra[@]}"} >"$out/ranks" 2>"$out/errors"
    status=$?
    [[ $status == 0 ]] || fail "$ranks ranks ($mode) exited with $status"
    diff "$out/plain" "$out/ranks" >/dev/null ||
        fail "$ranks ranks ($mode): not the plain tree's hashes"
    [[ $(wc -l <"$out/ranks") == "$lines" ]] ||
        fail "expected $lines lines, one per batch, from rank 0 alone"
    echo "$ranks ranks ($mode): the plain tree's bits"
    cat "$out/ranks"
    exit 0
fi

# Rank 1 fails or dies before its first exchange; the others go on until they need its part and
# wait for it there. The run ends within the timeout (124 would be the timeout's status) with a
# non-zero status: 1 from the failing rank's abort, the launcher's own for the killed one.
start=$SECONDS
timeout 60 "${launch[@]}" "$program" "--$mode" 1 >"$out/ranks" 2>"$out/errors"
status=$?
[[ $status != 0 && $status != 124 ]] || fail "$mode: status $status"
if [[ $mode == fail ]]; then
    [[ $status == 1 ]] || fail "fail: status $status, not 1"
    grep -qx "mpi_communicator_test: rank 1 fails" "$out/errors" || fail "fail: no line from rank 1"
fi
echo "$mode: status $status after $((SECONDS - start)) s"
