#!/usr/bin/env bash
# Two builds of zandor side by side on the image workflows: the review of
# each 5120x2880 photograph and a scan of 300 photographs with every output
# (bench/workflows_client.py), without a ceiling and under `ulimit -v` 1 GB.
# Both run on the same processors (the first four of bench_cores, or
# ZANDOR_BENCH_CORES), with the same threads; the rounds take the sides in
# turn. Medians of the review and scan times, the scan's minor page faults
# and the peak resident size, and the ratios after / before paired by round.
# Not part of `make bench`: it answers whether a change made the workflows
# slower, e.g. against a build of the commit before it.
#
#   bench/compare_workflows.sh BEFORE_ZANDOR AFTER_ZANDOR [rounds] [ceilings in MB, 0 for none...]
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
BEFORE=$1
AFTER=$2
ROUNDS=${3:-5}
shift $(($# < 3 ? $# : 3))
CEILINGS=("$@")
[ ${#CEILINGS[@]} -gt 0 ] || CEILINGS=(0 1000)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"
for program in "$BEFORE" "$AFTER"; do
  [ -x "$program" ] || { echo "no zandor at $program" >&2; exit 1; }
done
export ZANDOR_BENCH_CORES=${ZANDOR_BENCH_CORES:-$(bench_cores 4)}
export ZANDOR_BIN=$AFTER ZANDOR_CORPUS_DIR=${ZANDOR_CORPUS_DIR:-$here/../tests/data}

for ceiling in "${CEILINGS[@]}"; do
  /usr/bin/python3 "$here/workflows_client.py" "$ROUNDS" "$ceiling" "before=$BEFORE" "after=$AFTER"
done
