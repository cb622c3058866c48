#!/usr/bin/env bash
# The default thread count against one thread on a machine other work keeps busy: for each
# BUSY count (default "0 8 12 15 22"), that many busy loops run beside train_bench's
# fashion_scaling (784 -> 64 or 256 -> ReLU -> 10, full batch and batches of 1,024) at one
# thread and at the default count, in one run; it prints epochs per second and the ratio of the
# default to one thread per case. A measurement, not a test: about 20 s per BUSY count. From the
# repo root, after `cmake --workflow --preset bench`:
#   bench/train_under_load.sh            BUSY="15 30" bench/train_under_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/bench/bench/train_bench
if [[ ! -x $bench ]]; then
    echo "train_under_load.sh: no $bench; build it with: cmake --workflow --preset bench" >&2
    exit 2
fi
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
busy_pids=()
stop_busy() {
    ((${#busy_pids[@]})) && kill "${busy_pids[@]}" 2>/dev/null
    wait 2>/dev/null || true
    busy_pids=()
}
trap stop_busy EXIT
printf '%-5s %-7s %-6s %10s %10s %7s\n' busy hidden batch one default ratio
for busy in ${BUSY:-0 8 12 15 22}; do
    for ((i = 0; i < busy; ++i)); do
        sh -c 'while :; do :; done' &
        busy_pids+=($!)
    done
    sleep 1
    $bench '--benchmark_filter=^fashion_scaling/hidden:[0-9]+/batch:[0-9]+/threads:(1|0)/' \
        --benchmark_format=json 2>/dev/null |
        /usr/bin/python3 -c '
import json, re, sys
rates = {}
for b in json.load(sys.stdin)["benchmarks"]:
    m = re.match(r"fashion_scaling/hidden:(\d+)/batch:(\d+)/threads:(\d+)", b["name"])
    if m and not b.get("error_occurred"):
        rates[(m.group(1), m.group(2), m.group(3))] = b["items_per_second"]
# By hidden width, batches of 1,024 before the full batch (batch 0).
for (hidden, batch, threads), rate in sorted(rates.items(), key=lambda kv: (int(kv[0][0]), kv[0][1] == "0")):
    if threads == "1" and (hidden, batch, "0") in rates:
        default = rates[(hidden, batch, "0")]
        shown = batch if batch != "0" else "full"
        print(f"{sys.argv[1]:<5} {hidden:<7} {shown:<6} {rate:10.2f} {default:10.2f} {default / rate:7.2f}")
' "$busy"
    stop_busy
done
