#!/usr/bin/env bash
# Answers above 64 KiB from a running zandor beside nginx (its access log and
# sendfile on) serving the same bytes as files: the tiles above 64 KiB of a
# 2048 x 2048 noise photo, the all.cxml and all.dzc of 1,000 items, and
# source files of 1 MiB + 10,000 B and 16 MiB + 12,345 B. zandor, nginx and
# wrk run on the same cores, zandor with as many HTTP threads as nginx has
# workers; the rounds take the sides in turn, and the medians of the rounds
# go to the summary. Then an answer of 64 KiB + 1 byte is asked 200 times in
# a row on one kept connection of each side: a last piece held back until
# the client acknowledges the one before shows there as a median of tens of
# milliseconds.
#
#   bench/bench_large_answers.sh [build folder] [seconds] [wrk threads] [connections] [rounds] [server workers] [cores]
set -euo pipefail

BUILD=${1:-build/release}
ZANDOR=$BUILD/zandor
MAKE_TILE_FILE=$BUILD/tools/make_tile_file
SECONDS_EACH=${2:-5}
THREADS=${3:-2}
CONNECTIONS=${4:-64}
ROUNDS=${5:-5}
WORKERS=${6:-4}
REPEATS=200

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_support.sh"
cores=${7:-$(bench_cores "$WORKERS")}
[ -x "$MAKE_TILE_FILE" ] || { echo "no make_tile_file at $MAKE_TILE_FILE (make bench)" >&2; exit 1; }
corpus=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
client() { /usr/bin/python3 "$here/large_answers_client.py" "$@"; }

small_file=$((64 * 1024 + 1))
one_mib=$((1024 * 1024 + 10000))
sixteen_mib=$((16 * 1024 * 1024 + 12345))

start_wrk_zandor "$WORKERS"

# A noise photo: JPEG keeps nearly every byte of it, so its tiles are large.
head -c $((2048 * 2048 * 3)) /dev/urandom >"$work/noise.rgb"
/usr/bin/python3 - "$zport" "$work" <<'PY'
import json, sys, urllib.request
port, work = sys.argv[1:]
params = {"source": {"path": work + "/noise.rgb", "type": "application/octet-stream", "pixel": "rgb24",
                     "width": 2048, "height": 2048, "stride": 2048 * 3},
          "target": {"path": work + "/noise.jpg", "quality": 90}}
request = urllib.request.Request("http://127.0.0.1:%s/rpc" % port, method="POST",
                                 data=json.dumps({"jsonrpc": "2.0", "method": "encode", "params": params,
                                                  "id": 1}).encode(),
                                 headers={"Content-Type": "application/json-rpc"})
reply = json.load(urllib.request.urlopen(request))
assert "result" in reply, reply
PY
"$MAKE_TILE_FILE" "$work/noise.jpg" "$work/noise.tfz" 256 1 >/dev/null
"$MAKE_TILE_FILE" "$corpus/photos/gps/DSCN0010.jpg" "$work/photo.tfz" 256 1 >/dev/null
client setup "$zport" "$work" "$work/noise.tfz" "$work/photo.tfz" "$small_file" "$one_mib" "$sixteen_mib"
start_nginx "$WORKERS" "$work/nginx/access.log"
curl -s --retry 50 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$nport$(head -1 "$work/cxml")"
rotating_paths "$work/big_tiles" >"$work/big_tiles.lua"

tile_bytes=$(cd "$work/www" && xargs -a "$work/big_tiles" -I{} stat -c %s ".{}" | awk '{s += $1} END {printf "%d", s / NR / 1024}')
run_header "$(wc -l <"$work/big_tiles") tiles above 64 KiB (mean $tile_bytes KiB) of a 2048 x 2048 noise photo," \
  "all.cxml ($(($(stat -c %s "$work/www$(cat "$work/cxml")") / 1024)) KiB) and all.dzc" \
  "($(($(stat -c %s "$work/www$(cat "$work/dzc")") / 1024)) KiB) of 1,000 items, source files;" \
  "${SECONDS_EACH}s each, $ROUNDS rounds; zandor --http_threads $WORKERS, nginx worker_processes $WORKERS" \
  "with its access log and sendfile; all on cores $cores"
for round in $(seq "$ROUNDS"); do
  for load in "$THREADS $CONNECTIONS" "1 1"; do
    set -- $load
    both_sides "$round" "zandor GET tiles above 64 KiB, c$2" "nginx GET tiles above 64 KiB, c$2" "$1" "$2" "" \
      -s "$work/big_tiles.lua"
  done
  for document in cxml dzc; do
    both_sides "$round" "zandor GET all.$document, c1" "nginx GET all.$document, c1" 1 1 "$(cat "$work/$document")"
  done
  both_sides "$round" "zandor GET a file of 1 MiB + 10000 B, c1" "nginx GET a file of 1 MiB + 10000 B, c1" 1 1 \
    "$(cat "$work/file_$one_mib")"
  both_sides "$round" "zandor GET a file of 16 MiB + 12345 B, c16" "nginx GET a file of 16 MiB + 12345 B, c16" \
    "$THREADS" 16 "$(cat "$work/file_$sixteen_mib")"
done

print_medians \
  "tiles above 64 KiB of a noise photo|zandor GET tiles above 64 KiB|nginx GET tiles above 64 KiB|nginx serving them as files, access log and sendfile on" \
  "all.cxml of 1,000 items|zandor GET all.cxml|nginx GET all.cxml|nginx serving it as a file" \
  "all.dzc of 1,000 items|zandor GET all.dzc|nginx GET all.dzc|nginx serving it as a file" \
  "a file of 1 MiB + 10000 B|zandor GET a file of 1 MiB + 10000 B|nginx GET a file of 1 MiB + 10000 B|nginx serving it" \
  "a file of 16 MiB + 12345 B|zandor GET a file of 16 MiB + 12345 B|nginx GET a file of 16 MiB + 12345 B|nginx serving it"

# The stall: one answer of 64 KiB + 1 byte asked again and again on one kept
# connection, the sides in turn.
path=$(cat "$work/file_$small_file")
echo
echo "an answer of 64 KiB + 1 byte asked $REPEATS times in a row on one kept connection (ms; median of $ROUNDS rounds):"
for round in $(seq "$ROUNDS"); do
  sides=("zandor $zport" "nginx $nport")
  ((round % 2)) || sides=("nginx $nport" "zandor $zport")
  for side in "${sides[@]}"; do
    set -- $side
    echo "$1 $(taskset -c "$cores" /usr/bin/python3 "$here/large_answers_client.py" repeat "$2" "$path" "$REPEATS")"
  done
done >"$work/repeats"
/usr/bin/python3 - "$work/repeats" "${ZANDOR_BENCH_TABLE:-}" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, p50, p90 = line.split()
    runs.setdefault(side, []).append((float(p50), float(p90)))
medians = {side: [statistics.median(r[i] for r in values) for i in (0, 1)] for side, values in runs.items()}
for side in ("zandor", "nginx"):
    print("  %-7s p50 %.3f ms, p90 %.3f ms" % (side, *medians[side]))
ratio = medians["zandor"][0] / medians["nginx"][0]
print("  zandor / nginx, p50: %.2fx" % ratio)
if sys.argv[2]:
    with open(sys.argv[2], "a") as table:
        table.write("64 KiB + 1 B answer, 200 in a row on one connection|p50 %.3f ms|nginx: p50 %.3f ms|%.2f\n"
                    % (medians["zandor"][0], medians["nginx"][0], ratio))
PY
