#!/usr/bin/env bash
# Deep Zoom items from a running zandor beside nginx serving the same bytes
# as files: every tile of the two 5120 x 2880 photographs of tests/data/large
# (tile size 256, overlap 1), each asked in turn, and their two .dzi
# descriptors. zandor, nginx (its access log on) and wrk run on the same
# cores, zandor with as many HTTP threads as nginx has workers; the rounds
# take the sides in turn, and the medians of the rounds go to the summary.
#
#   bench/bench_deepzoom_items.sh [build folder] [seconds] [wrk threads] [connections] [rounds] [server workers] [cores]
set -euo pipefail

BUILD=${1:-build/release}
ZANDOR=$BUILD/zandor
MAKE_TILE_FILE=$BUILD/tools/make_tile_file
SECONDS_EACH=${2:-10}
THREADS=${3:-2}
CONNECTIONS=${4:-64}
ROUNDS=${5:-5}
WORKERS=${6:-4}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_support.sh"
cores=${7:-$(bench_cores "$WORKERS")}
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
client() { /usr/bin/python3 "$here/deepzoom_items_client.py" "$@"; }

tile_files=()
for photo in safelanding-5120x2880.jpg volna-5120x2880-progressive.jpg; do
  "$MAKE_TILE_FILE" "$corpus/large/$photo" "$work/${photo%.jpg}.tfz" 256 1 >/dev/null
  tile_files+=("$work/${photo%.jpg}.tfz")
done

start_wrk_zandor "$WORKERS"
catid=$(client setup "$zport" "$work/catalog" "${tile_files[@]}")
client files "$zport" "$catid" "$work/catalog" "$work/www" "${#tile_files[@]}" "$work/tiles" "$work/dzi"
start_nginx "$WORKERS" "$work/nginx/access.log"
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nport$(head -1 "$work/tiles")"

for list in tiles dzi; do rotating_paths "$work/$list" > "$work/$list.lua"; done

run_header "$(wc -l < "$work/tiles") tiles and $(wc -l < "$work/dzi") descriptors of two 5120 x 2880 photographs;" \
  "wrk -t $THREADS -c $CONNECTIONS, ${SECONDS_EACH}s each, $ROUNDS rounds; zandor --http_threads $WORKERS," \
  "nginx worker_processes $WORKERS with its access log; all on cores $cores"
for round in $(seq "$ROUNDS"); do
  both_sides "$round" "zandor GET item tiles, c$CONNECTIONS" "nginx GET the same tiles, c$CONNECTIONS" \
    "$THREADS" "$CONNECTIONS" "" -s "$work/tiles.lua"
  both_sides "$round" "zandor GET item .dzi, c$CONNECTIONS" "nginx GET the same .dzi, c$CONNECTIONS" \
    "$THREADS" "$CONNECTIONS" "" -s "$work/dzi.lua"
done

print_medians \
  "item tiles of two 5120x2880 photographs|zandor GET item tiles|nginx GET the same tiles|nginx serving them as files, access log on" \
  "item .dzi|zandor GET item .dzi|nginx GET the same .dzi|nginx serving them as files, access log on"
