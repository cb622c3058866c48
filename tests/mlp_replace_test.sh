#!/usr/bin/env bash
# End-to-end check that mlp replaces its files all or nothing: a signal between two renames,
# with OpenMP's threads running, waits for the renames; a rename that fails after another
# undoes it; an immutable or append-only target or folder is refused before any work; a file
# size limit is a failed write. Every failure: status 1, one line, no temporary left. Each
# replacement runs twice: with the swap of two names (RENAME_EXCHANGE) and, as on a file system
# without it, with the old file kept under a hidden link. An undo the file system refuses is
# named in the line. The second program is mlp built with its test hooks,
# SPIRAL_PAUSE_BETWEEN_RENAMES and SPIRAL_NO_RENAME_EXCHANGE.
set -u
mlp=$1
hooked=$2
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

awk 'BEGIN { print "x1,x2,kind"
    for (i = 0; i < 150; ++i) { x1 = (i * 37 % 101) / 10 - 5; x2 = (i * 53 % 97) / 10 - 5
        print x1 "," x2 "," (x1 + x2 > 1 ? "b" : (x1 - x2 > 0 ? "a" : "c")) } }' >all.csv
run=(train ../all.csv --target kind --seed 1 --epochs 2 --every 0 --threads 3)
# old FOLDER: the old model and picture in FOLDER, as every case starts.
old() { mkdir -p "$1" && printf 'old model\n' >"$1/m.st" && printf 'old picture\n' >"$1/p.svg"; }
# started FOLDER: the run in FOLDER has made its first rename and pauses before the second.
started() { wait_for "$1/m.st" spiral-mlp; }
# The two ways to replace a file, each NAME:ARGUMENT of env: the swap, and the hidden link.
ways=(swap:-uSPIRAL_NO_RENAME_EXCHANGE link:SPIRAL_NO_RENAME_EXCHANGE=1)

# ---- Without the swap: the old file under a hidden link until every rename is made ----
old link
(cd link && SPIRAL_PAUSE_BETWEEN_RENAMES=2 SPIRAL_NO_RENAME_EXCHANGE=1 "$hooked" "${run[@]}" \
     --save m.st --plot p.svg >out.txt 2>err.txt; echo $? >status.txt) &
started link
kept=$(cd link && ls -A | grep -c '^\.m\.st\.')
wait
expect "without the swap: the old model kept under a hidden name between the renames" same "$kept" 1
expect "without the swap: exits 0, both files replaced" \
    same "$(cat link/status.txt) $(grep -c spiral-mlp link/m.st) $(grep -c '<svg' link/p.svg)" "0 1 1"
expect "without the swap: no temporary and no old file left" \
    same "$(listing link)" "err.txt m.st out.txt p.svg status.txt "
rm -rf link

# ---- A signal between the two renames: both files replaced, whatever the thread that gets it ----
for signal in INT:130 TERM:143 HUP:129; do
    old signals
    (cd signals && SPIRAL_PAUSE_BETWEEN_RENAMES=2 exec env --default-signal=INT "$hooked" \
         "${run[@]}" --save m.st --plot p.svg >out.txt 2>err.txt) &
    pid=$!
    started signals
    threads=$(ls "/proc/$pid/task" | wc -l)
    kill -s "${signal%:*}" "$pid"
    wait "$pid"
    status=$?
    expect "SIG${signal%:*}: the pool's threads were running" [ "$threads" -ge 4 ]
    expect "SIG${signal%:*} between the renames exits 0 or ${signal#*:}" \
        grep -qx "0\|${signal#*:}" <<<"$status"
    expect "SIG${signal%:*} between the renames replaces both files" \
        same "$(grep -c spiral-mlp signals/m.st) $(grep -c '<svg' signals/p.svg)" "1 1"
    expect "SIG${signal%:*}: no temporary left" \
        same "$(listing signals)" "err.txt m.st out.txt p.svg "
    rm -rf signals
done

# ---- A rename that fails after the first: the first undone (the old model back, or a new one
# taken away), nothing left ----
for first in old new; do
    for way in "${ways[@]}"; do
        old rollback
        [ "$first" = new ] && rm rollback/m.st
        (cd rollback && SPIRAL_PAUSE_BETWEEN_RENAMES=2 env "${way#*:}" "$hooked" "${run[@]}" \
             --save m.st --plot p.svg >out.txt 2>err.txt; echo $? >status.txt) &
        started rollback
        rm rollback/p.svg && mkdir rollback/p.svg
        wait
        what="$first model, ${way%%:*}"
        expect "$what, a target turned into a folder meanwhile: exits 1" \
            same "$(cat rollback/status.txt)" 1
        expect "$what: named" same "$(cat rollback/err.txt)" \
            "mlp: cannot replace 'p.svg': not a regular file"
        was="old model err.txt m.st"
        [ "$first" = new ] && was=" err.txt"
        expect "$what: as it was, no temporary and no old file left" \
            same "$(cat rollback/m.st 2>/dev/null) $(listing rollback) $(ls -A rollback/p.svg)" \
            "$was out.txt p.svg status.txt  "
        rm -rf rollback
    done
done

# ---- Immutable and append-only files and folders (chattr: root, and a file system with them) ----
mkdir flags
if touch flags/probe && chattr +i flags/probe 2>/dev/null; then
    chattr -i flags/probe && rm flags/probe
    flag_cases=(
        "+i p.svg|--save m.st --plot p.svg|cannot replace 'p.svg': the file is immutable"
        "+a p.svg|--save m.st --plot p.svg|cannot replace 'p.svg': the file is append-only"
        "+a d|--save d/m.st --plot p.svg|cannot write 'd/m.st': its folder is append-only"
        "+i d|--save m.st --plot d/p.svg|cannot write 'd/p.svg': its folder is immutable"
    )
    for case in "${flag_cases[@]}"; do
        IFS='|' read -r flag outputs message <<<"$case"
        old flags && mkdir flags/d
        chattr "${flag% *}" "flags/${flag#* }"
        # shellcheck disable=SC2086
        (cd flags && "$mlp" "${run[@]}" $outputs >out.txt 2>err.txt; echo $? >status.txt)
        chattr "-${flag:1:1}" "flags/${flag#* }"
        expect "chattr $flag: refused before any work" \
            same "$(cat flags/status.txt) $(cat flags/out.txt)" "1 "
        expect "chattr $flag: named" same "$(cat flags/err.txt)" "mlp: $message"
        expect "chattr $flag: nothing replaced, nothing left" \
            same "$(cat flags/m.st flags/p.svg | tr '\n' ' ')$(ls -A flags/d)" \
            "old model old picture "
        rm -rf flags
        mkdir flags
    done
    for way in "${ways[@]}"; do
        # Made immutable between the renames: the rename fails, the model is put back.
        old flags
        (cd flags && SPIRAL_PAUSE_BETWEEN_RENAMES=2 env "${way#*:}" "$hooked" "${run[@]}" \
             --save m.st --plot p.svg >out.txt 2>err.txt; echo $? >status.txt) &
        started flags
        chattr +i flags/p.svg
        wait
        chattr -i flags/p.svg
        expect "${way%%:*}, made immutable meanwhile: exits 1" same "$(cat flags/status.txt)" 1
        expect "${way%%:*}, made immutable meanwhile: named" same "$(cat flags/err.txt)" \
            "mlp: cannot rename the temporary file to 'p.svg': Operation not permitted"
        expect "${way%%:*}, made immutable meanwhile: both old, nothing left" \
            same "$(cat flags/m.st flags/p.svg | tr '\n' ' ')$(listing flags)" \
            "old model old picture err.txt m.st out.txt p.svg status.txt "
        rm -rf flags
        # The folder made immutable meanwhile: the undo fails too, and the line says where the
        # old model is (under the swap's temporary name, or the hidden link).
        old flags
        (cd flags && SPIRAL_PAUSE_BETWEEN_RENAMES=2 env "${way#*:}" "$hooked" "${run[@]}" \
             --save m.st --plot p.svg >../out.txt 2>../err.txt; echo $? >../status.txt) &
        started flags
        chattr +i flags
        wait
        chattr -i flags
        hidden=$(cd flags && ls -A | grep '^\.\?m\.st\.')
        dot=""
        [ "${way%%:*}" = link ] && dot='\.'
        expect "${way%%:*}, a folder made immutable meanwhile: exits 1, the undo's fault named" \
            same "$(cat status.txt) $(cat err.txt)" "1 mlp: cannot rename the temporary file to \
'p.svg': Operation not permitted; 'm.st' could not be put back: the old file is kept beside it \
as '$hidden'"
        expect "${way%%:*}, a folder made immutable meanwhile: the old model is there" \
            same "$(grep -Ecx "${dot}m\.st\.[A-Za-z0-9]{6}" <<<"$hidden") $(cat "flags/$hidden")" \
            "1 old model"
        rm -rf flags status.txt out.txt err.txt
    done
else
    echo "skipped: the immutable and append-only cases need root and a file system with the flags"
fi

# ---- A file size limit (ulimit -f): a failed write like any other ----
mkdir limit
(cd limit && ulimit -f 1 && "$mlp" "${run[@]}" --save m.st >out.txt 2>err.txt; echo $? >status.txt)
expect "ulimit -f: a model too large exits 1" same "$(cat limit/status.txt)" 1
expect "ulimit -f: named" same "$(cat limit/err.txt)" "mlp: cannot write 'm.st': File too large"
expect "ulimit -f: nothing left" same "$(listing limit)" "err.txt out.txt status.txt "
(cd limit && "$mlp" "${run[@]}" --save m.st >/dev/null 2>&1 && ulimit -f 1 &&
     "$mlp" predict m.st ../all.csv >out.csv 2>err.txt; echo $? >status.txt)
expect "ulimit -f: predictions too large for standard output exit 1" \
    same "$(cat limit/status.txt) $(cat limit/err.txt)" \
    "1 mlp: cannot write to standard output: File too large"

report
