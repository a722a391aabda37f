#!/usr/bin/env bash
# Deep Zoom from a running zandor, for a catalog of ITEMS tiled photos
# (640 × 480, tile size 256, overlap 1):
# the time to answer all.dzc and all.cxml, cold (the catalog just opened, so
# its collection is built first) and from the cache (the median of the next
# five). Item tiles beside nginx are measured by bench_deepzoom_items.sh,
# canvas tiles by bench_deepzoom_collections.sh.
#
#   bench/bench_deepzoom.sh [build folder] [rounds] [items]
set -euo pipefail

BUILD=${1:-build/release}
ZANDOR=$BUILD/zandor
MAKE_TILE_FILE=$BUILD/tools/make_tile_file
ROUNDS=${2:-3}
ITEMS=${3:-1000}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
client() { /usr/bin/python3 "$here/deepzoom_client.py" "$@"; }

work=$(mktemp -d /tmp/zandor-bench-XXXXXX)
trap 'stop_zandor; rm -rf "$work"' EXIT
"$MAKE_TILE_FILE" "$corpus/photos/gps/DSCN0010.jpg" "$work/photo.tfz" 256 1 >/dev/null
start_zandor "$ZANDOR" "$work" --http_threads 4
zport=$zandor_port
catid=$(client setup "$zport" "$work/catalog" "$work/photo.tfz" "$ITEMS")
echo "catalog of $ITEMS items, each a 640 x 480 photo with a tile file of $(($(stat -c %s "$work/photo.tfz") / 1024)) KiB;" \
  "median of $ROUNDS rounds"
client time "$zport" "$work/catalog" "$ROUNDS"

