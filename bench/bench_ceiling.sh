#!/usr/bin/env bash
# A scan of 282 distinct photographs made from tests/data (each cropped,
# turned and encoded again, tests/e2e/photo_variants.py; the two large ones
# take a third of the turns) with a thumbnail, a preview and a tile file of
# each, by zandor on four processors without a ceiling and under `ulimit -v`
# ceilings of 1 GB, 900 MB and 400 MB: the rows, how many are ok, the scan's
# time and its ratio to the time without a ceiling, and the service's
# address space at rest (VmSize) and at its peak (VmPeak). Under a ceiling
# the items should wait for memory rather than fail: every row ok, in less
# than twice the time. Under 400 MB the images have the least room.
#
#   bench/bench_ceiling.sh [build folder] [rounds] [photos]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
ROUNDS=${2:-3}
PHOTOS=${3:-282}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

ZANDOR_BIN=$ZANDOR ZANDOR_PLAIN_BIN=$ZANDOR ZANDOR_CORPUS_DIR=${ZANDOR_CORPUS_DIR:-$here/../tests/data} \
  /usr/bin/python3 "$here/ceiling_client.py" "$PHOTOS" "$ROUNDS" 1000 900 400
