#!/usr/bin/env bash
# zandor under `ulimit -v` ceilings, MB by MB, on four processors
# (bench/ceiling_sweep_client.py): a start and a scan of five camera photos
# at every MB from 160 to 175, and the two 5120x2880 photos alone and five
# copies in one scan every 10 MB from 240 to 360. Each line says how the
# run ended and what is wrong with it, if anything; the last line counts
# the ceilings with a fault. tests/e2e/test_scan_ceiling.py takes a few of
# these ceilings.
#
#   bench/bench_ceiling_sweep.sh [build folder] [MB range near the floor] [MB range of the large photos]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
FLOOR=${2:-160-175}
LARGE=${3:-240-360:10}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

ZANDOR_BIN=$ZANDOR ZANDOR_PLAIN_BIN=$ZANDOR ZANDOR_CORPUS_DIR=${ZANDOR_CORPUS_DIR:-$here/../tests/data} \
  /usr/bin/python3 "$here/ceiling_sweep_client.py" "$FLOOR" "$LARGE"
