#!/usr/bin/env bash
# Prints every benchmark's figures beside its peer, then one table of the
# request path, the listing and the imaging against their peers. Usage:
# bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
ZANDOR_BENCH_TABLE=$(mktemp /tmp/zandor-bench-table-XXXXXX)
export ZANDOR_BENCH_TABLE
trap 'rm -f "$ZANDOR_BENCH_TABLE"' EXIT
# The thumbnail benchmarks run in bench_imaging.sh, in alternated rounds.
"$build/bench/zandor_bench" --benchmark_counters_tabular=true --benchmark_filter='-Thumbnail|Startup'
for script in "$here"/bench_*.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done
echo
echo "== summary (ratio: zandor / peer; for rates higher is better, for times and memory lower)"
/usr/bin/python3 - "$ZANDOR_BENCH_TABLE" <<'PY'
import sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1]) if line.strip()]
head = ["work", "zandor", "peer", "ratio"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
PY
