#!/usr/bin/env bash
# A scan of a folder of 300 photographs with a thumbnail (200, q100), a
# preview (1024, q100) and a tile file (256-pixel tiles, 1 pixel of overlap,
# q96) of each, through a zandor started for each set of processors, beside
# libvips in-process making the same three outputs (zandor_vips_peer
# --workers, bench/vips_peer.cpp) with one worker thread a processor, each
# taking the next photograph as it is free. The folder: the JPEG and TIFF
# photographs of tests/data/photos taken in turn for 284 files, and 8 copies
# of each 5120x2880 one of tests/data/large, spread among them. The peer
# never enlarges a smaller photograph, as zandor never does.
# Both sides run pinned to 4 processors, then to all of them (bench_cores), a
# fresh zandor for each set; the sides take turns in every round, each zandor
# round into a new catalog, and the figures are medians. For zandor also: the
# processor time it spent over the scan (busy cores: that time over the
# scan's wall time) and its peak resident size (VmHWM, reset before the scan).
#
#   bench/bench_scan.sh [build folder] [rounds]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
PEER=${1:-build/release}/bench/zandor_vips_peer
ROUNDS=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
CORPUS=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
. "$here/support.sh"

PHOTOS=300
LARGE_COPIES=8

command -v taskset >/dev/null || { echo "taskset is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$PEER" ] || { echo "no zandor_vips_peer at $PEER (make bench)" >&2; exit 1; }

bench_work scan
folder=$work/photos
mkdir "$folder"

mapfile -t camera < <(find "$CORPUS/photos" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.tif' -o -iname '*.tiff' \) | sort)
large=("$CORPUS/large/safelanding-5120x2880.jpg" "$CORPUS/large/volna-5120x2880-progressive.jpg")
[ "${#camera[@]}" -gt 0 ] || { echo "no photographs under $CORPUS/photos" >&2; exit 1; }
for photo in "${large[@]}"; do
  [ -f "$photo" ] || { echo "photograph missing: $photo" >&2; exit 1; }
done
# The large ones at even steps through the names, so that neither side meets
# them all at once at the start or the end of its walk.
large_total=$((LARGE_COPIES * ${#large[@]}))
declare -A large_at=()
for ((k = 0; k < large_total; k++)); do
  large_at[$(((2 * k + 1) * PHOTOS / (2 * large_total)))]=${large[k % ${#large[@]}]}
done
next_camera=0
for ((i = 0; i < PHOTOS; i++)); do
  if [ -n "${large_at[$i]:-}" ]; then
    photo=${large_at[$i]}
  else
    photo=${camera[next_camera % ${#camera[@]}]}
    next_camera=$((next_camera + 1))
  fi
  cp "$photo" "$(printf '%s/%03d-%s' "$folder" "$i" "${photo##*/}")"
done
# The peer takes the files in the order the scan walks them: the last name first.
find "$folder" -type f | sort -r >"$work/photos.txt"

# rpc METHOD PARAMS [FIELD]: the result of one call to the zandor of
# start_zandor, or one field of it.
rpc() {
  PYTHONPATH="$here" /usr/bin/python3 -c '
import json, sys, zandor_rpc
result = zandor_rpc.connect(int(sys.argv[1]))(sys.argv[2], json.loads(sys.argv[3]))
print(result[sys.argv[4]] if len(sys.argv) > 4 else json.dumps(result))' "$zandor_port" "$@"
}

# scan_seconds CATID: the seconds of a scan of the folder into the catalog,
# from the call until its last row; stops the benchmark unless every photo
# has its row and every row is ok.
scan_seconds() {
  PYTHONPATH="$here" /usr/bin/python3 - "$zandor_port" "$1" "$folder" "$PHOTOS" <<'PY'
import sys, zandor_rpc
port, catid, folder, photos = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
call = zandor_rpc.connect(port)
spent, rows = zandor_rpc.run_to_end(call, "scan", {
    "catid": catid, "source": folder, "depth": 1, "copyFile": False, "extractMeta": False,
    "createThumb": True, "createPreview": True, "createTile": True, "ignoreExifThumb": True,
    "thumbSize": 200, "previewSize": 1024})
failed = [(r["s_path"], r["status"]) for r in rows if r["status"] != "ok"]
if len(rows) != photos or failed:
    raise SystemExit("scan gave %d rows of %d, not ok: %r" % (len(rows), photos, failed[:3]))
print("%.4f" % spent)
PY
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

ticks_per_second=$(getconf CLK_TCK)
all_cores=$(bench_cores)
core_sets=()
if [ "$(core_count "$all_cores")" -ge 4 ]; then
  core_sets+=("$(bench_cores 4)")
fi
if [ "${core_sets[0]:-}" != "$all_cores" ]; then
  core_sets+=("$all_cores")
fi

echo "scan of $PHOTOS photos ($((PHOTOS - large_total)) from the ${#camera[@]} of tests/data/photos, $large_total of 5120x2880)," \
  "thumbnail 200 q100, preview 1024 q100, tiles 256+1 q96; median of $ROUNDS rounds taking the sides in turn"
for cores in "${core_sets[@]}"; do
  n=$(core_count "$cores")
  zandor_cores=$cores start_zandor "$ZANDOR" "$work"
  seconds=() busy=() peaks=() peer_seconds=()
  for ((round = 1; round <= ROUNDS; round++)); do
    catid=$(rpc open_catalog "{\"path\": \"$work/catalog-$n-$round\"}" catid)
    reset_peak_rss "$zandor_pid"
    ticks=$(cpu_ticks "$zandor_pid")
    spent=$(scan_seconds "$catid")
    ticks=$(($(cpu_ticks "$zandor_pid") - ticks))
    peak=$(($(peak_rss_kib "$zandor_pid") / 1024))
    rpc drop_catalog "{\"catid\": \"$catid\"}" >/dev/null
    seconds+=("$spent")
    busy+=("$(awk -v t="$ticks" -v hz="$ticks_per_second" -v s="$spent" 'BEGIN {print t / hz / s}')")
    peaks+=("$peak")

    rm -rf "$work/peer"
    mkdir "$work/peer"
    ms=$(taskset -c "$cores" "$PEER" --workers "$n" "$work/peer" <"$work/photos.txt")
    peer_seconds+=("$(awk -v ms="$ms" 'BEGIN {print ms / 1000}')")
    awk -v n="$n" -v r="$round" -v s="$spent" -v b="${busy[-1]}" -v p="$peak" -v ps="${peer_seconds[-1]}" -v f="$PHOTOS" \
      'BEGIN {printf "  %d cores, round %d: zandor %.2f s (%.0f files/s, %.2f cores busy, peak %d MiB) | libvips %d workers %.2f s\n", n, r, s, f / s, b, p, n, ps}'
  done
  stop_zandor
  zandor_text=$(awk -v s="$(median "${seconds[@]}")" -v b="$(median "${busy[@]}")" -v p="$(median "${peaks[@]}")" \
    -v f="$PHOTOS" 'BEGIN {printf "%.1f s (%.0f files/s, %.1f cores busy, peak %.0f MiB)", s, f / s, b, p}')
  peer_text=$(awk -v ps="$(median "${peer_seconds[@]}")" 'BEGIN {printf "%.1f s", ps}')
  ratio=$(awk -v s="$(median "${seconds[@]}")" -v ps="$(median "${peer_seconds[@]}")" 'BEGIN {printf "%.2f", s / ps}')
  echo "scan of $PHOTOS photos on $n cores: zandor $zandor_text | libvips $n workers $peer_text | ratio $ratio"
  table_row "scan of $PHOTOS photos on $n cores" "$zandor_text" "libvips in-process, $n workers: $peer_text" "$ratio"
done
