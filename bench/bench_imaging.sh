#!/usr/bin/env bash
# The thumbnail and preview of each test photograph by zandor's codecs and by
# vipsthumbnail (bench/imaging_bench.cpp), in rounds that take the sides in
# random turns; prints the medians in milliseconds per image and their ratio.
# Both sides run on the same processors (bench_cores) with one thread each:
# zandor's codecs make an image on the thread that asks, so vipsthumbnail
# gets VIPS_CONCURRENCY=1.
#
#   bench/bench_imaging.sh [build folder] [rounds]
set -euo pipefail

BENCH=${1:-build/release}/bench/zandor_bench
ROUNDS=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$BENCH" ] || { echo "no zandor_bench at $BENCH (make release)" >&2; exit 1; }
. "$here/support.sh"
cores=$(bench_cores)
echo "pinned to processors $cores; one thread a side (VIPS_CONCURRENCY=1)"

VIPS_CONCURRENCY=1 taskset -c "$cores" "$BENCH" --benchmark_filter='^BM_ThumbnailAndPreview_' \
  --benchmark_repetitions="$ROUNDS" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c '
import json, statistics, sys
table = sys.argv[1]
photos = {"0": "5120x2880 baseline JPEG", "1": "5120x2880 progressive JPEG"}
times = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") != "iteration" or b.get("error_occurred"):
        continue
    factor = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b["time_unit"]]
    side, photo = b["run_name"].split("/")[0].rsplit("_", 1)[1], b["run_name"].split("/")[1]
    times.setdefault((photo, side), []).append(b["real_time"] * factor / b["images"])
lines = []
print("thumbnail (256) and preview (1280) of one photograph, medians of %d rounds, ms per image"
      % max(len(v) for v in times.values()))
for photo, text in photos.items():
    mine, theirs = times.get((photo, "Zandor")), times.get((photo, "Vips"))
    if not mine or not theirs:
        print("%s: missing (vipsthumbnail or the photograph)" % text)
        continue
    a, b = statistics.median(mine), statistics.median(theirs)
    print("%-32s zandor %8.1f   vipsthumbnail %8.1f   %5.2fx" % (text, a, b, a / b))
    lines.append("thumbnail and preview, %s|%.0f ms per image|vipsthumbnail, ten images a run: %.0f ms|%.2f"
                 % (text, a, b, a / b))
if table:
    with open(table, "a") as out:
        out.writelines(line + "\n" for line in lines)
' "${ZANDOR_BENCH_TABLE:-}"
