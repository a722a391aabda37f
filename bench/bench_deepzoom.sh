#!/usr/bin/env bash
# Deep Zoom from a running zandor, for a catalog of ITEMS tiled photos
# (640 × 480, tile size 256, overlap 1):
#  - the time to answer all.dzc, all.cxml and canvas tiles, cold (the
#    catalog just opened, so its collection is built first) and from the
#    cache (the median of the next five);
#  - the item tiles per second that zandor serves to CONNECTIONS wrk
#    connections, beside nginx serving the same tiles as files from disk
#    with as many workers. The rounds take turns, so that a busy machine
#    weighs on both alike.
#
#   bench/bench_deepzoom.sh [build folder] [seconds] [threads] [connections] [rounds] [items]
set -euo pipefail

BUILD=${1:-build/release}
ZANDOR=$BUILD/zandor
MAKE_TILE_FILE=$BUILD/tools/make_tile_file
SECONDS_EACH=${2:-10}
THREADS=${3:-4}
CONNECTIONS=${4:-64}
ROUNDS=${5:-3}
ITEMS=${6:-1000}
# Items whose tiles wrk asks for, each of its 17 in turn.
LOADED_ITEMS=50

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_support.sh"
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
client() { /usr/bin/python3 "$here/deepzoom_client.py" "$@"; }

"$MAKE_TILE_FILE" "$corpus/photos/gps/DSCN0010.jpg" "$work/photo.tfz" 256 1 >/dev/null
start_wrk_zandor
catid=$(client setup "$zport" "$work/catalog" "$work/photo.tfz" "$ITEMS")
echo "catalog of $ITEMS items, each a 640 x 480 photo with a tile file of $(($(stat -c %s "$work/photo.tfz") / 1024)) KiB;" \
  "median of $ROUNDS rounds"
client time "$zport" "$work/catalog" "$ROUNDS"

# The catalog the timing left open.
catid=$(curl -s -H 'Content-Type: application/json-rpc' \
  --data "{\"jsonrpc\":\"2.0\",\"method\":\"open_catalog\",\"params\":{\"path\":\"$work/catalog\"},\"id\":1}" \
  "http://127.0.0.1:$zport/rpc" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["catid"])')
client files "$zport" "$catid" "$work/catalog" "$work/www" "$LOADED_ITEMS" > "$work/paths"
start_nginx "$THREADS" off
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nport$(head -1 "$work/paths")"
rotating_paths "$work/paths" > "$work/tiles.lua"

echo
echo "item tiles: $(wc -l < "$work/paths") tiles of $LOADED_ITEMS items, each asked in turn"
run_header
for round in $(seq "$ROUNDS"); do
  run "zandor GET item tiles" "$zandor_pid" "$THREADS" "$CONNECTIONS" -s "$work/tiles.lua" "http://127.0.0.1:$zport"
  run "nginx GET the same tiles (files)" "$(nginx_pids)" "$THREADS" "$CONNECTIONS" -s "$work/tiles.lua" "http://127.0.0.1:$nport"
done
print_medians
