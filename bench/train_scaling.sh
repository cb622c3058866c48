#!/usr/bin/env bash
# Training's scaling, side by side in one run: Fashion-MNIST (60,000 x 784 -> 64 or 256 -> ReLU
# -> 10, Adam), full batch and batches of 1,024, train_bench's fashion_scaling at 1, 2, 4, 7,
# 10 and 15 threads and at the default count; the default against one thread again on 7 cores
# (taskset -c 0-6); PyTorch (bench/torch_train_data.py, same network, data and optimizer) at its
# default count and at nproc threads (and at 1 and 4 for the picture); and the one-thread cases
# of spiral (training_epoch), digits and Fashion-MNIST (64 hidden) against BASELINE, a
# train_bench built from an earlier commit, when given. Writes every rate to docs/scaling.csv
# (who,hidden,batch,threads,epochs_per_s; threads 0 is the default count, -7 the default on 7
# cores), which bench/scaling_svg.py draws as docs/scaling.svg, and prints the table and the
# ratios. A measurement, not a test. From the repo root, after `cmake --workflow --preset bench`:
#   BASELINE=/path/to/old/train_bench bench/train_scaling.sh
# The peer needs Debian's python3-torch, run with the system python3 (/usr/bin/python3), and
# without OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE from the caller's environment.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
bench=build/bench/bench/train_bench
baseline=${BASELINE:-}
csv=docs/scaling.csv
if [[ ! -x $bench ]]; then
    echo "train_scaling.sh: no $bench; build it with: cmake --workflow --preset bench" >&2
    exit 2
fi
if ! "$python" -c 'import torch' 2>/dev/null; then
    echo "train_scaling.sh: $python cannot import torch; apt-get install python3-torch" >&2
    exit 2
fi
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# "hidden batch threads rate" per case of a train_bench JSON run; `shift` maps the threads.
rates() {
    "$python" -c '
import json, re, sys
shift = int(sys.argv[1])
for b in json.load(sys.stdin)["benchmarks"]:
    m = re.match(r"fashion_scaling/hidden:(\d+)/batch:(\d+)/threads:(\d+)", b["name"])
    if m and not b.get("error_occurred"):
        t = int(m.group(3))
        print(m.group(1), m.group(2), shift if (t == 0 and shift) else t, b["items_per_second"])' "$1"
}
# "name rate" of the other cases.
named() {
    "$python" -c '
import json, re, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if not b.get("error_occurred"):
        print(re.sub(r"/min_time.*", "", b["name"]), b["items_per_second"])'
}

echo "who,hidden,batch,threads,epochs_per_s" >"$csv"
$bench '--benchmark_filter=^fashion_scaling/' --benchmark_format=json 2>/dev/null | rates 0 |
    awk '{ printf "ours,%s,%s,%s,%s\n", $1, $2, $3, $4 }' >>"$csv"
taskset -c 0-6 $bench '--benchmark_filter=^fashion_scaling/hidden:[0-9]+/batch:[0-9]+/threads:(1|0)/' \
    --benchmark_format=json 2>/dev/null | rates -7 |
    awk '$3 != 1 { printf "ours,%s,%s,%s,%s\n", $1, $2, $3, $4 } $3 == 1 { printf "ours7,%s,%s,1,%s\n", $1, $2, $4 }' >>"$csv"
peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" bench/torch_train_data.py "$@"; }
for hidden in 64 256; do
    for batch in 0 1024; do
        epochs=$([[ $batch == 0 ]] && echo 10 || echo 3)
        for threads in 1 4 "$(nproc)" 0; do
            rate=$(peer fashion "$batch" "$epochs" "$threads" "$hidden" |
                sed -n 's/.* epochs_per_s \([0-9.]*\) .*/\1/p')
            echo "torch,$hidden,$batch,$threads,$rate" >>"$csv"
        done
    done
done

# One thread against the baseline: two rounds each, interleaved, the better of the two.
single='^(training_epoch/threads:1|digits_epoch/batch:(0|32)/threads:1|fashion_epoch/batch:(0|32)/threads:1)/'
one_thread=$(mktemp)
trap 'rm -f "$one_thread"' EXIT
for round in 1 2; do
    $bench "--benchmark_filter=$single" --benchmark_format=json 2>/dev/null | named |
        sed 's/^/ours /' >>"$one_thread"
    if [[ -n $baseline ]]; then
        $baseline "--benchmark_filter=$single" --benchmark_format=json 2>/dev/null | named |
            sed 's/^/baseline /' >>"$one_thread"
    fi
done

"$python" - "$csv" "$one_thread" "$(nproc)" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
nproc = sys.argv[3]
def rate(who, hidden, batch, threads):
    for r in rows:
        if (r["who"], r["hidden"], r["batch"], r["threads"]) == (who, str(hidden), str(batch), str(threads)):
            return float(r["epochs_per_s"])
    return float("nan")
print(f"{'Fashion-MNIST epochs/s':34} {'1':>8} {'default':>8} {'x':>6} {'7 cores: 1':>11} {'default':>8} {'x':>6} {'torch default':>13} {'torch ' + nproc:>9} {'ours/best':>9}")
for hidden in (64, 256):
    for batch in (0, 1024):
        one, dflt = rate("ours", hidden, batch, 1), rate("ours", hidden, batch, 0)
        one7, dflt7 = rate("ours7", hidden, batch, 1), rate("ours", hidden, batch, -7)
        td, tn = rate("torch", hidden, batch, 0), rate("torch", hidden, batch, nproc)
        name = f"784 -> {hidden} -> 10, " + ("full batch" if batch == 0 else "batches of 1,024")
        print(f"{name:34} {one:8.2f} {dflt:8.2f} {dflt / one:5.2f}x {one7:11.2f} {dflt7:8.2f} {dflt7 / one7:5.2f}x {td:13.2f} {tn:9.2f} {dflt / max(td, tn):8.2f}x")
best = {}
for line in open(sys.argv[2]):
    who, name, value = line.split()
    best[(who, name)] = max(best.get((who, name), 0.0), float(value))
names = sorted({name for _, name in best})
if any(who == "baseline" for who, _ in best):
    print(f"\n{'one thread, epochs/s (best of 2)':44} {'ours':>10} {'baseline':>10} {'ours/baseline':>13}")
    for name in names:
        o, b = best.get(("ours", name), float("nan")), best.get(("baseline", name), float("nan"))
        print(f"{name:44} {o:10.2f} {b:10.2f} {o / b:12.3f}x")
PY
echo "wrote $csv; draw it with: $python bench/scaling_svg.py $csv docs/scaling.svg"
