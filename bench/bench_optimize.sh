#!/usr/bin/env bash
# Through a running zandor, beside libvips' own tools on the same files, the
# sides in turn (the tool first every other run), medians of several runs
# with a warm cache:
#  - "optimize" of the two 5120x2880 photographs to 1280 pixels, JPEG at
#    quality 85, against vipsthumbnail -s 1280 -o x.jpg[Q=85];
#  - "encode" of the baseline photograph to PNG, against vips copy.
# The ratio is zandor's time over the tool's (below 1: zandor is faster).
# Both sides run on the same processors (bench_cores) with as many threads:
# zandor optimizes the two items on its two batch workers, so vipsthumbnail
# gets VIPS_CONCURRENCY=2; an encode is one thread, as is vips copy.
#
#   bench/bench_optimize.sh [build folder] [runs]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
RUNS=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
PHOTOS=${ZANDOR_BENCH_PHOTOS:-$here/../tests/data/large}

[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
for tool in vipsthumbnail vips; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed: the comparison needs it" >&2; exit 1; }
done
[ -d "$PHOTOS" ] || { echo "no photographs at $PHOTOS" >&2; exit 1; }
. "$here/support.sh"

bench_work optimize

mkdir -m 700 "$work/catalog" "$work/vips"
zandor_cores=$(bench_cores)
start_zandor "$ZANDOR" "$work"

PYTHONPATH="$here" /usr/bin/python3 - "$zandor_port" "$work" "$PHOTOS" "$RUNS" "${ZANDOR_BENCH_TABLE:-}" \
  "$zandor_cores" <<'PY'
import glob, os, statistics, subprocess, sys, time

import zandor_rpc

port, work, photos, runs = int(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3]), int(sys.argv[4])
table, cores = sys.argv[5], sys.argv[6]


def vips_tool(threads, args):
    """Runs a libvips tool on zandor's processors with that many threads."""
    subprocess.run(["taskset", "-c", cores] + args, check=True, env=dict(os.environ, VIPS_CONCURRENCY=str(threads)))


files = sorted(glob.glob(os.path.join(photos, "*5120x2880*.jpg")))
assert len(files) == 2, files
call = zandor_rpc.connect(port)

catid = call("open_catalog", {"path": work + "/catalog"})["catid"]
# The photographs are registered as items once; each run optimizes both.
_, items = zandor_rpc.run_to_end(call, "scan", {"catid": catid, "source": photos})
ids = ",".join(str(row["id"]) for row in items if row["s_path"] in files)


def optimize():
    spent, records = zandor_rpc.run_to_end(call, "optimize", {"catid": catid, "range": ids, "method": "major",
                                                             "width": 1280, "height": 1280, "quality": 85})
    assert len(records) == 2 and all(r["status"] == "ok" and r["width"] == 1280 for r in records), records
    return spent


def thumbnail():
    started = time.perf_counter()
    vips_tool(2, ["vipsthumbnail", "-s", "1280", "-o", work + "/vips/%s.jpg[Q=85]"] + files)
    return time.perf_counter() - started


def encode():
    started = time.perf_counter()
    result = call("encode", {"source": {"path": files[0]}, "target": {"path": work + "/encoded.png"}})
    spent = time.perf_counter() - started
    assert result["width"] == 5120, result
    return spent


def vips_copy():
    started = time.perf_counter()
    vips_tool(1, ["vips", "copy", files[0], work + "/vips/copied.png"])
    return time.perf_counter() - started


def compare(title, ours, theirs, their_name):
    ours(), theirs()  # warm the cache and both programs
    mine, others = [], []
    for run in range(runs):
        # Every other run the tool goes first: neither side always follows the other.
        sides = [(ours, mine), (theirs, others)]
        for side, times in sides[::-1] if run % 2 else sides:
            times.append(side())
    a, b = statistics.median(mine), statistics.median(others)
    print(title)
    print("  %-44s %9.1f ms" % ("zandor", a * 1000))
    print("  %-44s %9.1f ms" % (their_name, b * 1000))
    print("  %-44s %9.2f" % ("ratio zandor / " + their_name.split()[0], a / b))
    if table:
        with open(table, "a") as out:
            out.write("%s|%.0f ms|%s: %.0f ms|%.2f\n" % (title, a * 1000, their_name, b * 1000, a / b))


print("median of %d runs, warm cache, pinned to processors %s; %s" % (
    runs, cores, ", ".join(os.path.basename(f) for f in files)))
compare("optimize of both photographs to 1280 px JPEG at quality 85", optimize, thumbnail,
        "vipsthumbnail -s 1280 -o x.jpg[Q=85]")
compare("encode of %s to PNG" % os.path.basename(files[0]), encode, vips_copy, "vips copy x.jpg x.png")
PY
