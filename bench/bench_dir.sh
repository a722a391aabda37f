#!/usr/bin/env bash
# "dir" over one folder of 100,000 files through a running zandor, beside
# find(1) printing name, size and time of the same folder. Prints, as the
# median of several runs with a warm cache, the two sides in turn: the time
# from the "dir" call to its first full page of entries (polled with
# get_output), the time until the walk is complete, the time to fetch its
# whole listing, and find's total time; then zandor's resident memory when
# idle and after the listings, once their procedures are closed.
#
#   bench/bench_dir.sh [build folder] [files] [runs] [page]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
FILES=${2:-100000}
RUNS=${3:-5}
PAGE=${4:-1000}

[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/support.sh"

bench_work dir

mkdir -m 700 "$work/catalog" "$work/files"
/usr/bin/python3 - "$work/files" "$FILES" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    # not created in name order; sizes 1 to 16 bytes
    with open(os.path.join(folder, "IMG_%06d.JPG" % ((i * 7919) % count)), "wb") as f:
        f.write(b"x" * (1 + i % 16))
PY

start_zandor "$ZANDOR" "$work"

PYTHONPATH="$here" /usr/bin/python3 - "$zandor_port" "$work" "$FILES" "$RUNS" "$PAGE" "$zandor_pid" "${ZANDOR_BENCH_TABLE:-}" <<'PY'
import statistics, subprocess, sys, time

import zandor_rpc

port, work, files, runs, page = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
pid, table = int(sys.argv[6]), sys.argv[7]
folder = work + "/files"


def rss_mib():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0

call = zandor_rpc.connect(port, timeout=60)


catid = call("open_catalog", {"path": work + "/catalog"})["catid"]
call("ping", {})
idle = rss_mib()


def listing():
    """Seconds to the first page and to the whole listing; the entry count."""
    started = time.perf_counter()
    procid = call("dir", {"catid": catid, "source": folder, "fileFilter": ".*"})["procid"]
    first_page = None
    got = 0
    while True:
        result = call("get_output", {"catid": catid, "procid": procid, "first": got, "count": page})
        got += result["count"]
        # The root's own entry comes at once; the first page is the first
        # full one (or the whole listing when it is shorter).
        if first_page is None and (got >= page or (result["complete"] and got)):
            first_page = time.perf_counter() - started
        if result["complete"] and result["count"] == 0:
            return first_page, time.perf_counter() - started, got


def walk_end():
    """Seconds until the procedure reports its walk complete (pages not fetched)."""
    started = time.perf_counter()
    procid = call("dir", {"catid": catid, "source": folder, "fileFilter": ".*"})["procid"]
    while not call("get_output", {"catid": catid, "procid": procid, "first": 0, "count": 1})["complete"]:
        pass
    spent = time.perf_counter() - started
    call("close_proc", {"catid": catid, "procid": procid})
    return spent


def find():
    started = time.perf_counter()
    out = subprocess.run(["find", folder, "-maxdepth", "1", "-printf", "%f %s %T@\n"], check=True,
                         stdout=subprocess.PIPE).stdout
    return time.perf_counter() - started, out.count(b"\n")


listing()  # warm the cache and the service
find()
after_one = rss_mib()
firsts, wholes, walks, finds = [], [], [], []
for _ in range(runs):
    first, whole, entries = listing()
    walks.append(walk_end())
    spent, lines = find()
    firsts.append(first)
    wholes.append(whole)
    finds.append(spent)
assert entries == files + 1, entries  # the files and the folder itself
assert lines == files + 1, lines
time.sleep(0.5)
after_all = rss_mib()

ms = lambda values: statistics.median(values) * 1000
print("dir over %d files, %d-entry pages, median of %d runs (warm cache)" % (files, page, runs))
print("%-52s %10.1f ms" % ("zandor dir: first full page through get_output", ms(firsts)))
print("%-52s %10.1f ms" % ("zandor dir: walk complete (no pages fetched)", ms(walks)))
print("%-52s %10.1f ms" % ("zandor dir: whole listing through get_output", ms(wholes)))
print("%-52s %10.1f ms" % ("find DIR -maxdepth 1 -printf '%f %s %T@\\n'", ms(finds)))
print("%-52s %10.2f x" % ("first page / find", ms(firsts) / ms(finds)))
print("%-52s %10.2f x" % ("whole listing / find", ms(wholes) / ms(finds)))
print("%-52s %10.1f MiB" % ("zandor resident memory, idle", idle))
print("%-52s %10.1f MiB" % ("zandor resident memory after one listing", after_one))
print("%-52s %10.1f MiB" % ("zandor resident memory after all listings", after_all))
lines = ["dir of %d files, all pages|%.0f ms|find: %.0f ms|%.2f" % (files, ms(wholes), ms(finds), ms(wholes) / ms(finds)),
         "memory after %d-file listings|%.1f MiB resident|idle: %.1f MiB|+%.1f MiB"
         % (files, after_all, idle, after_all - idle)]
if table:
    with open(table, "a") as out:
        out.writelines(line + "\n" for line in lines)
PY
