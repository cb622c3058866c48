#!/usr/bin/env bash
# spiral_train --threads: one seed gives the same model bytes at one thread, at three and at the
# training's own choice, and a count out of range is a bad command line (status 2, one line,
# nothing written).
set -u
train=$1
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

run=(--seed 3 --points 40 --hidden 32 --epochs 200 --every 0)
for t in 1 3; do
    "$train" "${run[@]}" --threads $t --save t$t.safetensors >/dev/null 2>&1
    expect "--threads $t exits 0" same "$?" 0
done
"$train" "${run[@]}" --save default.safetensors >/dev/null 2>&1
expect "--threads 3 trains the bits of --threads 1" cmp -s t1.safetensors t3.safetensors
expect "the default count trains the bits of --threads 1" cmp -s t1.safetensors default.safetensors

for value in 0 1025 x; do
    mkdir bad_$value
    (cd bad_$value && "$train" --threads $value --save m.safetensors >out.txt 2>err.txt
     echo $? >status.txt)
    expect "--threads $value exits 2" same "$(cat bad_$value/status.txt)" 2
    expect "--threads $value writes nothing" same "$(listing bad_$value)" "err.txt out.txt status.txt "
done
expect "0 is out of range" same "$(cat bad_0/err.txt)" \
    "spiral_train: --threads must be from 1 to 1024, not 0"
expect "1025 is out of range" same "$(cat bad_1025/err.txt)" \
    "spiral_train: --threads must be from 1 to 1024, not 1025"
expect "a count is a whole number" same "$(cat bad_x/err.txt)" \
    "spiral_train: --threads needs a whole number, not 'x'"
"$train" --help | grep -q -- '^  --threads N ' 
expect "--help describes --threads" same "$?" 0
report
