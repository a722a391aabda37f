#!/usr/bin/env bash
# glibc's heap under a loop of blocks of 256 to 512 KiB, each written and
# freed (bench/heap_loop.cpp): one block a cycle, 20,000 cycles, and six
# blocks a cycle (more than the trimming threshold frees at once), 2,000
# cycles; on the main thread and on a thread of its own. The minor page
# faults and the time under glibc's own set-up, under the mapping threshold
# of the large blocks alone (what the service set before it set the trimming
# with it), and under the service's set-up, without a limit and under
# `ulimit -v` 1 GB (where a trim keeps no more than glibc's own pad). Every
# run is a process of its own on one processor (the first of bench_cores);
# the set-ups take turns in every round; medians.
#
#   bench/bench_heap.sh [build folder] [rounds]
set -euo pipefail

LOOP=${1:-build/release}/bench/zandor_heap_loop
ROUNDS=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"
[ -x "$LOOP" ] || { echo "no zandor_heap_loop at $LOOP (make bench)" >&2; exit 1; }
core=$(bench_cores 1)

results=$(mktemp /tmp/zandor-bench-heap-XXXXXX)
trap 'rm -f "$results"' EXIT
setups=(glibc threshold service service@1GB)
for round in $(seq "$ROUNDS"); do
  for k in 0 1 2 3; do
    setup=${setups[$(((round + k) % 4))]}
    for where in main thread; do
      for load in "20000 1" "2000 6"; do
        if [ "$setup" = service@1GB ]; then
          (ulimit -v 1000000 && taskset -c "$core" "$LOOP" service "$where" $load) | sed 's/^service /service@1GB /'
        else
          taskset -c "$core" "$LOOP" "$setup" "$where" $load
        fi >> "$results"
      done
    done
  done
done

echo "blocks of 256-512 KiB written and freed, on processor $core; median of $ROUNDS rounds"
/usr/bin/python3 - "$results" <<'PY'
import collections, os, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    # "<setup> <where> <n> cycles of <blocks>: <faults> faults, <ms> ms"
    words = line.replace(",", "").replace(":", "").split()
    runs[(words[0], words[1], int(words[2]), int(words[5]))].append((int(words[6]), float(words[8])))
print("%-12s %-7s %14s %12s %10s" % ("set-up", "thread", "cycles x blocks", "faults", "ms"))
for (setup, where, cycles, blocks), figures in runs.items():
    print("%-12s %-7s %8d x %-4d %12d %10.1f" % (setup, where, cycles, blocks, statistics.median(f for f, _ in figures),
                                                 statistics.median(m for _, m in figures)))
table = os.environ.get("ZANDOR_BENCH_TABLE")
if table:
    with open(table, "a") as out:
        for (setup, where, cycles, blocks), figures in runs.items():
            if not setup.startswith("service"):
                continue
            ms = statistics.median(m for _, m in figures)
            glibc = statistics.median(m for _, m in runs[("glibc", where, cycles, blocks)])
            out.write("heap loop, %d blocks of 256-512 KiB, %s, %s|%.1f ms|glibc's own: %.1f ms|%.2f\n" % (
                blocks, "main thread" if where == "main" else "a thread of its own", setup, ms, glibc, ms / glibc))
PY
