#!/usr/bin/env bash
# Deep Zoom items from a running zandor beside nginx serving the same bytes
# as files: every tile of the two 5120 x 2880 photographs of tests/data/large
# (tile size 256, overlap 1), each asked in turn, and their two .dzi
# descriptors. zandor, nginx (its access log on) and wrk run on the same
# cores, zandor with as many HTTP threads as nginx has workers; the rounds
# take the sides in turn, and the medians of the rounds go to the summary.
# The same loads come from a viewer's page too, on another port of the same
# user (nginx's, as a dev server's): the tiles as the page's <img> elements
# (Referer and Fetch Metadata, no Origin), the descriptors by its fetch()
# (Origin too), beside the same loads without those headers, before them on
# odd rounds and after them on even ones.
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

# What Chromium sends with a viewer page's loads, the page on localhost at
# nginx's port: zandor judges who listens there.
page="http://localhost:$nport"
image_load=(-H "Referer: $page/viewer.html" -H "Sec-Fetch-Site: same-site" -H "Sec-Fetch-Mode: no-cors"
  -H "Sec-Fetch-Dest: image")
descriptor_fetch=(-H "Origin: $page" -H "Referer: $page/viewer.html" -H "Sec-Fetch-Site: same-site"
  -H "Sec-Fetch-Mode: cors" -H "Sec-Fetch-Dest: empty")
for list in tiles dzi; do
  headers=image_load
  [ "$list" = dzi ] && headers=descriptor_fetch
  declare -n sent=$headers
  allowed=$(curl -s -o /dev/null -w '%{http_code}' "${sent[@]}" "http://127.0.0.1:$zport$(head -1 "$work/$list")")
  [ "$allowed" = 200 ] || { echo "the first of $list as $page's page loads it answered $allowed" >&2; exit 1; }
  unset -n sent
done

# A case as the page loads it, before the same case without the page's
# headers on odd rounds and after it on even ones.
#   as_the_page ROUND BEFORE LABEL LIST HEADER_ARRAY
as_the_page() {
  local round=$1 before=$2 label=$3 list=$4
  declare -n headers=$5
  if ((round % 2 == before)); then
    run "$label, c$CONNECTIONS" "$zandor_pid" "$THREADS" "$CONNECTIONS" -s "$work/$list.lua" "${headers[@]}" \
      "http://127.0.0.1:$zport"
  fi
}

run_header "$(wc -l < "$work/tiles") tiles and $(wc -l < "$work/dzi") descriptors of two 5120 x 2880 photographs;" \
  "wrk -t $THREADS -c $CONNECTIONS, ${SECONDS_EACH}s each, $ROUNDS rounds; zandor --http_threads $WORKERS," \
  "nginx worker_processes $WORKERS with its access log; all on cores $cores"
for round in $(seq "$ROUNDS"); do
  as_the_page "$round" 1 "zandor GET item tiles, page" tiles image_load
  both_sides "$round" "zandor GET item tiles, c$CONNECTIONS" "nginx GET the same tiles, c$CONNECTIONS" \
    "$THREADS" "$CONNECTIONS" "" -s "$work/tiles.lua"
  as_the_page "$round" 0 "zandor GET item tiles, page" tiles image_load
  as_the_page "$round" 1 "zandor GET item .dzi, page" dzi descriptor_fetch
  both_sides "$round" "zandor GET item .dzi, c$CONNECTIONS" "nginx GET the same .dzi, c$CONNECTIONS" \
    "$THREADS" "$CONNECTIONS" "" -s "$work/dzi.lua"
  as_the_page "$round" 0 "zandor GET item .dzi, page" dzi descriptor_fetch
done

print_medians \
  "item tiles of two 5120x2880 photographs|zandor GET item tiles|nginx GET the same tiles|nginx serving them as files, access log on" \
  "item .dzi|zandor GET item .dzi|nginx GET the same .dzi|nginx serving them as files, access log on" \
  "item tiles, a page's <img>|zandor GET item tiles, page|zandor GET item tiles|zandor, the same without Referer and Fetch Metadata" \
  "item tiles, a page's <img>|zandor GET item tiles, page|nginx GET the same tiles|nginx serving them as files, access log on" \
  "item .dzi, a page's fetch()|zandor GET item .dzi, page|zandor GET item .dzi|zandor, the same without Origin and Fetch Metadata" \
  "item .dzi, a page's fetch()|zandor GET item .dzi, page|nginx GET the same .dzi|nginx serving them as files, access log on"
