#!/usr/bin/env bash
# What other connections wait beside work that once held them up for
# seconds, each figure beside the bar it should stay under (the end-to-end
# tests check the same figures with a margin for a loaded machine):
#  - pings on a connection of their own while 60 MiB calls are posted one
#    after another: their p99 (bar 250 ms) and the slowest (bar 1 s);
#  - requests that hostile tile files refuse, each asked twice, and pings
#    beside them: the slowest of each (bar 1 s).
#
#   bench/bench_stalls.sh [build folder] [seconds of pings]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
SECONDS_EACH=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

ZANDOR_BIN=$ZANDOR ZANDOR_CORPUS_DIR=${ZANDOR_CORPUS_DIR:-$here/../tests/data} \
  /usr/bin/python3 "$here/stalls_client.py" "$SECONDS_EACH"
