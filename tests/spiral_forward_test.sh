#!/usr/bin/env bash
# End-to-end check of the program: five bracketed rows of three probabilities that add up to 1,
# a new result on every run, arguments ignored, exit status 0, nothing on standard error; and
# status 1 with one line when standard output cannot be written.
set -u
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run() {  # run NAME [ARGS...]: output in $work/NAME.out, errors in $work/NAME.err
    local name=$1
    shift
    "$program" "$@" >"$work/$name.out" 2>"$work/$name.err"
    local status=$?
    [ "$status" -eq 0 ] || fail "$name: exit status $status"
    [ -s "$work/$name.err" ] && fail "$name: standard error is not empty: $(head -c 200 "$work/$name.err")"
    [ "$(wc -l <"$work/$name.out")" -eq 5 ] || fail "$name: expected 5 lines, got $(wc -l <"$work/$name.out")"
    local number='-?[0-9.]+(e[-+][0-9]+)?'
    grep -Evq "^\[$number, $number, $number\]$" "$work/$name.out" &&
        fail "$name: malformed line: $(grep -Ev "^\[$number, $number, $number\]$" "$work/$name.out" | head -n 1)"
    # Six significant digits per number: three of them add up to 1 within a few 1e-6.
    awk -F'[][, ]+' '{ s = $2 + $3 + $4; if (s < 1 - 1e-5 || s > 1 + 1e-5) { print "line " NR " sums to " s; bad = 1 } }
                     END { exit bad }' "$work/$name.out" || fail "$name: a row does not sum to 1"
}

run first
run second
run with_arguments --seed 1 -x "two words"
cmp -s "$work/first.out" "$work/second.out" && fail "two runs printed the same numbers"
# A write that fails is an error: one line, status 1.
"$program" >/dev/full 2>"$work/full.err"
status=$?
[ "$status" -eq 1 ] || fail "a full disk: exit status $status"
[ "$(cat "$work/full.err")" = "spiral_forward: cannot write to standard output" ] ||
    fail "a full disk: standard error is '$(cat "$work/full.err")'"

echo "sample:"
cat "$work/first.out"
if [ "$failures" -eq 0 ]; then echo "3 passed, 0 failed"; else echo "0 passed, $failures failed"; exit 1; fi
