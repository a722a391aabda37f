#!/usr/bin/env bash
# The import pipeline through a zandor started for the run, beside the open
# tools doing the same jobs:
#  - `review` of each large photograph (thumbnail 200, preview 1024, tile file
#    of 256-pixel tiles with 1 pixel of overlap; JPEG qualities 100, 100 and
#    96) against `vipsthumbnail -s 200`, `vipsthumbnail -s 1024` and
#    `vips dzsave --container zip --compression 0` with the same settings.
#    The two sides take turns in every round; the times are medians (the
#    review from its call until get_output reports it complete). Memory is
#    the service's peak resident size over its reviews of the photograph
#    (VmHWM, reset before them) beside the largest peak of the three commands
#    (/usr/bin/time -v).
#  - files per second of a scan of 200 camera photos with every output.
#
#   bench/bench_review.sh [build folder] [rounds]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
ROUNDS=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
CORPUS=${ZANDOR_CORPUS_DIR:-$here/../tests/data}

for tool in vips vipsthumbnail /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }

work=$(mktemp -d /tmp/zandor-bench-review-XXXXXX)
profile="zandor_bench_profile_$$"
zandor_pid=
cleanup() {
  [ -n "$zandor_pid" ] && kill -INT "$zandor_pid" 2>/dev/null && wait "$zandor_pid" 2>/dev/null || true
  rm -f "/dev/shm/$profile.$(id -u).data"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/run" "$work/log"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
XDG_RUNTIME_DIR="$work/run" ZANDOR_PROFILE_NAME="$profile" "$ZANDOR" --silent=1 --port "$port" \
  --logdir "$work/log" --name "bench-review-$$" >/dev/null &
zandor_pid=$!

PYTHONPATH="$here" /usr/bin/python3 - "$port" "$zandor_pid" "$work" "$CORPUS" "$ROUNDS" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time

import zandor_rpc

port, pid, work, corpus, rounds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
PHOTOS = ["safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg"]
RENDITIONS = {"createThumb": True, "createPreview": True, "createTile": True, "ignoreExifThumb": True,
              "thumbSize": 200, "previewSize": 1024}
EVERY_OUTPUT = {"copyFile": True, "extractMeta": True, "createThumb": True, "createPreview": True,
                "createTile": True}

call = zandor_rpc.connect(port)


def run_workflow(method, params):
    """Seconds from the call until its outputs are complete; the rows."""
    return zandor_rpc.run_to_end(call, method, params)


def timed(command):
    """Seconds and peak resident KiB of one command under /usr/bin/time -v."""
    report = os.path.join(work, "time.txt")
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v", "-o", report] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    spent = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (command[0], done.stderr.decode(errors="replace")))
    with open(report) as f:
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    return spent, peak


def status_kib(field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def reset_peak():
    # 5: the process's peak resident size starts again from its current size.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def ms(seconds):
    return seconds * 1000


catid = call("open_catalog", {"path": os.path.join(work, "catalog")})["catid"]
sources = os.path.join(work, "sources")
out = os.path.join(work, "vips")
os.makedirs(sources)
os.makedirs(out)

print("review of a 5120x2880 photograph (thumbnail 200 q100, preview 1024 q100, tiles 256+1 q96),"
      " median of %d alternating rounds" % rounds)
print("%-36s %10s %10s %10s %10s %10s %8s %11s %11s" % ("", "zandor ms", "thumb ms", "preview ms", "dzsave ms",
                                                       "vips total", "ratio", "zandor MiB", "vips MiB"))
for name in PHOTOS:
    source = os.path.join(corpus, "large", name)
    if not os.path.isfile(source):
        raise SystemExit("photograph missing: %s" % source)
    tile_file = os.path.join(out, "tiles.zip")
    commands = [
        ["vipsthumbnail", source, "-s", "200", "-o", os.path.join(out, "%s_t.jpg[Q=100]")],
        ["vipsthumbnail", source, "-s", "1024", "-o", os.path.join(out, "%s_p.jpg[Q=100]")],
        ["vips", "dzsave", source, tile_file, "--tile-size", "256", "--overlap", "1",
         "--container", "zip", "--compression", "0", "--suffix", ".jpg[Q=96]"],
    ]
    # A warm-up of each side, out of the figures (the file in the page cache).
    for command in commands:
        timed(command)
    os.remove(tile_file)
    reset_peak()
    zandor, tools, peaks = [], [[] for _ in commands], [0] * len(commands)
    for round_number in range(rounds + 1):
        # A new file each time: a photograph reviewed before is up to date.
        copy = os.path.join(sources, "%d-%s" % (round_number, name))
        shutil.copyfile(source, copy)
        spent, rows = run_workflow("review", dict(RENDITIONS, catid=catid, source=copy))
        row = rows[0]
        if row["status"] != "ok" or not row["t_w"] or not row["p_w"] or row["z_ext"] != ".tfz":
            raise SystemExit("review failed: %r" % row)
        for i, command in enumerate(commands):
            seconds, peak = timed(command)
            peaks[i] = max(peaks[i], peak)
            if round_number:
                tools[i].append(seconds)
        if round_number:
            zandor.append(spent)
        os.remove(tile_file)
    zandor_ms = ms(statistics.median(zandor))
    tool_ms = [ms(statistics.median(t)) for t in tools]
    total = sum(tool_ms)
    print("%-36s %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %11.1f %11.1f" % (
        name, zandor_ms, tool_ms[0], tool_ms[1], tool_ms[2], total, zandor_ms / total,
        status_kib("VmHWM") / 1024, max(peaks) / 1024))
call("close_catalog", {"catid": catid})

# The scan: the camera photos of the corpus, copied over to 200 files.
photos = []
for folder, _, files in sorted(os.walk(os.path.join(corpus, "photos"))):
    photos += [os.path.join(folder, f) for f in sorted(files) if f.lower().endswith(".jpg")]
tree = os.path.join(work, "camera")
os.makedirs(tree)
for i in range(200):
    path = photos[i % len(photos)]
    shutil.copyfile(path, os.path.join(tree, "%03d-%s" % (i, os.path.basename(path))))
scans = []
for attempt in range(3):
    catid = call("open_catalog", {"path": os.path.join(work, "scan-%d" % attempt)})["catid"]
    spent, rows = run_workflow("scan", dict(EVERY_OUTPUT, catid=catid, source=tree))
    if len(rows) != 200 or any(r["status"] != "ok" for r in rows):
        raise SystemExit("scan failed: %r" % [r for r in rows if r["status"] != "ok"][:3])
    scans.append(spent)
    call("drop_catalog", {"catid": catid})
print("scan of 200 camera photos (%d distinct, up to %dx%d) with every output: %.1f files/s (median of 3)" % (
    len(photos), max(r["s_w"] for r in rows), max(r["s_h"] for r in rows), 200 / statistics.median(scans)))
PY
