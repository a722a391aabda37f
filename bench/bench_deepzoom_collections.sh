#!/usr/bin/env bash
# Collections from a running zandor, for catalogs of 100, 1000 and 3000 tiled
# photos (640 x 480, tile size 256, overlap 1):
#  - canvas tiles at level 0 (every item on one tile) and at level 8 (one
#    item), and the all.dzc and all.cxml of the 1000 items, cold (the
#    catalog just opened, so its collection is built first) and cached (the
#    median of the next five);
#  - the cached .dzc of the small catalog while a large catalog, never built
#    before, builds its collection.
# zandor and the client run on the same cores (taskset); each round takes
# the cases in turn, one further on each round, and the figures are medians
# over the rounds.
#
#   bench/bench_deepzoom_collections.sh [build folder] [rounds] [cores] [threads]
set -euo pipefail

BUILD=${1:-build/release}
ZANDOR=$BUILD/zandor
MAKE_TILE_FILE=$BUILD/tools/make_tile_file
ROUNDS=${2:-5}
THREADS=${4:-4}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"
CORES=${3:-$(bench_cores "$THREADS")}
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}

bench_work collections

"$MAKE_TILE_FILE" "$corpus/photos/gps/DSCN0010.jpg" "$work/photo.tfz" 256 1 >/dev/null
zandor_cores=$CORES start_zandor "$ZANDOR" "$work" --http_threads "$THREADS"
echo "zandor --http_threads $THREADS and the client on processors $CORES; each item a 640 x 480 photo" \
  "with a tile file of $(($(stat -c %s "$work/photo.tfz") / 1024)) KiB"
taskset -c "$CORES" /usr/bin/python3 "$here/collections_client.py" "$zandor_port" "$work" "$work/photo.tfz" \
  "$ROUNDS" 100 1000 3000
while IFS='|' read -r label zandor peer ratio; do
  table_row "$label" "$zandor" "$peer" "$ratio"
done <"$work/rows"
