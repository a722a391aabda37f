#!/usr/bin/env bash
# Two builds of zandor side by side under the request loads of
# bench_server.sh, bench_deepzoom_items.sh and bench_ldb_rpc.sh: ping on
# POST /rpc and GET /index.html under many connections and under one, the
# item tiles and .dzi descriptors of two 5120 x 2880 photographs, and
# db_put of 100-byte values, under many. Both run
# pinned to the same cores with wrk, with the same number of HTTP threads;
# each round runs every case on both, the sides in turn (the build before
# first on odd rounds). The medians of the rounds give requests per second,
# latency and processor time per request, and the ratio after / before.
# Not part of `make bench`: it answers whether a change made the request
# path slower, e.g. against a build of the commit before it.
#
#   bench/compare_builds.sh BEFORE_ZANDOR AFTER_ZANDOR [seconds] [rounds] [connections] [server workers] [cores]
#
# The tile files are made with the make_tile_file beside AFTER_ZANDOR
# (tools/make_tile_file of its build folder, `make bench` builds it).
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
BEFORE=$1
AFTER=$2
SECONDS_EACH=${3:-5}
ROUNDS=${4:-8}
CONNECTIONS=${5:-64}
WORKERS=${6:-4}
THREADS=4
ZANDOR=$AFTER
MAKE_TILE_FILE=$(dirname "$AFTER")/tools/make_tile_file

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_support.sh"
[ -x "$BEFORE" ] || { echo "no zandor at $BEFORE" >&2; exit 1; }
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
cores=${7:-$(bench_cores "$WORKERS")}
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
client() { /usr/bin/python3 "$here/deepzoom_items_client.py" "$@"; }

declare -A pid port profile
cleanup() {
  local side
  for side in "${!pid[@]}"; do
    zandor_pid=${pid[$side]} zandor_profile=${profile[$side]} stop_zandor
  done
  rm -rf "$work"
}

tile_files=()
for photo in safelanding-5120x2880.jpg volna-5120x2880-progressive.jpg; do
  "$MAKE_TILE_FILE" "$corpus/large/$photo" "$work/${photo%.jpg}.tfz" 256 1 >/dev/null
  tile_files+=("$work/${photo%.jpg}.tfz")
done

cat > "$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json-rpc"
wrk.body = '{"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1}'
LUA

# Each side its own zandor, catalog and lists of paths (the catalog's id is
# in them).
for side in before after; do
  program=$BEFORE
  [ "$side" = after ] && program=$AFTER
  mkdir -p "$work/$side"
  zandor_cores=$cores start_zandor "$program" "$work/$side" --http_threads "$WORKERS"
  pid[$side]=$zandor_pid
  port[$side]=$zandor_port
  profile[$side]=$zandor_profile
  zandor_pid=
  catid=$(client setup "${port[$side]}" "$work/$side/catalog" "${tile_files[@]}")
  client files "${port[$side]}" "$catid" "$work/$side/catalog" "$work/$side/www" "${#tile_files[@]}" \
    "$work/$side/tiles" "$work/$side/dzi"
  for list in tiles dzi; do rotating_paths "$work/$side/$list" > "$work/$side/$list.lua"; done
  dbid=$(/usr/bin/python3 "$here/ldb_rpc_client.py" "${port[$side]}" "$work/$side/db" fill)
  ldb_rpc_lua db_put "$dbid" > "$work/$side/db_put.lua"
done

# One case on both sides, in turn: one_case ROUND LABEL WRK_THREADS CONNECTIONS PATH [wrk arguments...]
# ({side} in the arguments is the side's folder).
one_case() {
  local round=$1 label=$2 threads=$3 connections=$4 path=$5
  shift 5
  local order=(before after) side
  ((round % 2)) || order=(after before)
  for side in "${order[@]}"; do
    run "$side $label, c$connections" "${pid[$side]}" "$threads" "$connections" "${@//\{side\}/$work/$side}" \
      "http://127.0.0.1:${port[$side]}$path"
  done
}

run_header "before: $BEFORE; after: $AFTER;" \
  "wrk -t $THREADS -c $CONNECTIONS and -t 1 -c 1, ${SECONDS_EACH}s each, $ROUNDS rounds; --http_threads $WORKERS; all on cores $cores"
for round in $(seq "$ROUNDS"); do
  for load in "$THREADS $CONNECTIONS" "1 1"; do
    set -- $load
    one_case "$round" "POST /rpc ping" "$1" "$2" /rpc -s "$work/ping.lua"
    one_case "$round" "GET /index.html" "$1" "$2" /index.html
  done
  one_case "$round" "GET item tiles" "$THREADS" "$CONNECTIONS" "" -s "{side}/tiles.lua"
  one_case "$round" "GET item .dzi" "$THREADS" "$CONNECTIONS" "" -s "{side}/dzi.lua"
  one_case "$round" "POST /rpc db_put" "$THREADS" "$CONNECTIONS" /rpc -s "{side}/db_put.lua"
done

ZANDOR_BENCH_TABLE= print_medians \
  "POST /rpc ping|after POST /rpc ping|before POST /rpc ping|before" \
  "GET /index.html|after GET /index.html|before GET /index.html|before" \
  "item tiles|after GET item tiles|before GET item tiles|before" \
  "item .dzi|after GET item .dzi|before GET item .dzi|before" \
  "small db_put|after POST /rpc db_put|before POST /rpc db_put|before"

# The two runs of a case in one round came moments apart: their ratio is
# spared most of what the machine's other work does to both.
echo
echo "paired by round (after / before):"
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rounds = {}
with open(sys.argv[1]) as results:
    for line in results:
        label, rps, *rest = line.rstrip("\n").split("|")
        side, case = label.split(" ", 1)
        rounds.setdefault(case, {}).setdefault(side, []).append((float(rps), float(rest[4]) if rest[4] != "-" else None))
for case, sides in rounds.items():
    pairs = list(zip(sides["before"], sides["after"]))
    rate = [after[0] / before[0] for before, after in pairs]
    cpu = [after[1] / before[1] for before, after in pairs if before[1] and after[1]]
    print("%-28s requests/s %.3f, below before in %d of %d rounds; processor time per request %s" % (
        case, statistics.median(rate), sum(r < 1 for r in rate), len(rate),
        "%.3f" % statistics.median(cpu) if cpu else "-"))
PY
