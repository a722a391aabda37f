#!/usr/bin/env bash
# The import pipeline through a zandor started for the run, beside the open
# tools doing the same jobs:
#  - `review` of each large photograph (thumbnail 200, preview 1024, tile file
#    of 256-pixel tiles with 1 pixel of overlap; JPEG qualities 100, 100 and
#    96) against `vipsthumbnail -s 200`, `vipsthumbnail -s 1024` and
#    `vips dzsave --container zip --compression 0` with the same settings.
#    The sides take turns in every round; the times are medians (the
#    review from its call until get_output reports it complete). Memory is
#    the service's peak resident size over its reviews of the photograph
#    (VmHWM, reset before them) beside the largest peak of the three commands
#    (/usr/bin/time -v).
#    The same three outputs by libvips called in-process (zandor_vips_peer,
#    bench/vips_peer.cpp), a program kept running from round to round, so
#    that the ratio is also measured against a warm library without process
#    starts; its memory is its own peak over the rounds.
#    Every side runs on the same processors (bench_cores) with as many threads
#    as zandor uses for each output: one for the thumbnail and the preview,
#    the tiler's threads for the tiles (VIPS_CONCURRENCY for the tools).
#  - files per second of a scan of 200 camera photos with every output.
#
#   bench/bench_review.sh [build folder] [rounds]
set -euo pipefail

ZANDOR=${1:-build/release}/zandor
PEER=${1:-build/release}/bench/zandor_vips_peer
ROUNDS=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
CORPUS=${ZANDOR_CORPUS_DIR:-$here/../tests/data}
. "$here/support.sh"

for tool in vips vipsthumbnail taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$ZANDOR" ] || { echo "no zandor at $ZANDOR (make release)" >&2; exit 1; }
[ -x "$PEER" ] || { echo "no zandor_vips_peer at $PEER (make bench)" >&2; exit 1; }
cores=$(bench_cores)
tile_threads=$(tiler_threads "$(core_count "$cores")")

bench_work review

zandor_cores=$cores start_zandor "$ZANDOR" "$work"

PYTHONPATH="$here" /usr/bin/python3 - "$zandor_port" "$zandor_pid" "$work" "$CORPUS" "$ROUNDS" "$PEER" "$cores" \
  "$tile_threads" "${ZANDOR_BENCH_TABLE:-}" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time

import zandor_rpc

port, pid, work, corpus, rounds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
peer_program, cores, tile_threads, table = sys.argv[6], sys.argv[7], int(sys.argv[8]), sys.argv[9]
PHOTOS = ["safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg"]
RENDITIONS = {"createThumb": True, "createPreview": True, "createTile": True, "ignoreExifThumb": True,
              "thumbSize": 200, "previewSize": 1024}
EVERY_OUTPUT = {"copyFile": True, "extractMeta": True, "createThumb": True, "createPreview": True,
                "createTile": True}

call = zandor_rpc.connect(port)


def run_workflow(method, params):
    """Seconds from the call until its outputs are complete; the rows."""
    return zandor_rpc.run_to_end(call, method, params)


def timed(threads, command):
    """Seconds and peak resident KiB of one command under /usr/bin/time -v,
    on zandor's processors with that many threads."""
    report = os.path.join(work, "time.txt")
    started = time.perf_counter()
    done = subprocess.run(["taskset", "-c", cores, "/usr/bin/time", "-v", "-o", report] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          env=dict(os.environ, VIPS_CONCURRENCY=str(threads)))
    spent = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (command[0], done.stderr.decode(errors="replace")))
    with open(report) as f:
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    return spent, peak


def status_kib(field, process=pid):
    with open("/proc/%d/status" % process) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def reset_peak(process=pid):
    # 5: the process's peak resident size starts again from its current size.
    with open("/proc/%d/clear_refs" % process, "w") as f:
        f.write("5")


peer_out = os.path.join(work, "peer")
os.makedirs(peer_out)
peer = subprocess.Popen(["taskset", "-c", cores, peer_program, "1", str(tile_threads), peer_out],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def in_process(source):
    """Seconds the in-process peer took for the three outputs of the source."""
    peer.stdin.write(source + "\n")
    peer.stdin.flush()
    answer = peer.stdout.readline()
    if not answer:
        raise SystemExit("zandor_vips_peer failed on %s" % source)
    return float(answer) / 1000


def ms(seconds):
    return seconds * 1000


catid = call("open_catalog", {"path": os.path.join(work, "catalog")})["catid"]
sources = os.path.join(work, "sources")
out = os.path.join(work, "vips")
os.makedirs(sources)
os.makedirs(out)

print("review of a 5120x2880 photograph (thumbnail 200 q100, preview 1024 q100, tiles 256+1 q96),"
      " median of %d rounds taking the sides in turn; processors %s, %d tiling threads a side"
      % (rounds, cores, tile_threads))
print("%-36s %10s %10s %10s %10s %10s %8s %11s %8s %11s %11s %11s" % (
    "", "zandor ms", "thumb ms", "preview ms", "dzsave ms", "vips total", "ratio", "in-proc ms", "ratio",
    "zandor MiB", "vips MiB", "in-proc MiB"))
rows_out = []
for name in PHOTOS:
    source = os.path.join(corpus, "large", name)
    if not os.path.isfile(source):
        raise SystemExit("photograph missing: %s" % source)
    tile_file = os.path.join(out, "tiles.zip")
    commands = [
        (1, ["vipsthumbnail", source, "-s", "200", "-o", os.path.join(out, "%s_t.jpg[Q=100]")]),
        (1, ["vipsthumbnail", source, "-s", "1024", "-o", os.path.join(out, "%s_p.jpg[Q=100]")]),
        (tile_threads, ["vips", "dzsave", source, tile_file, "--tile-size", "256", "--overlap", "1",
                        "--container", "zip", "--compression", "0", "--suffix", ".jpg[Q=96]"]),
    ]
    # A warm-up of each side, out of the figures (the file in the page cache).
    for threads, command in commands:
        timed(threads, command)
    os.remove(tile_file)
    in_process(source)
    reset_peak()
    reset_peak(peer.pid)
    zandor, tools, peers, peaks = [], [[] for _ in commands], [], [0] * len(commands)

    def review(round_number):
        # A new file each time: a photograph reviewed before is up to date.
        copy = os.path.join(sources, "%d-%s" % (round_number, name))
        shutil.copyfile(source, copy)
        spent, rows = run_workflow("review", dict(RENDITIONS, catid=catid, source=copy))
        row = rows[0]
        if row["status"] != "ok" or not row["t_w"] or not row["p_w"] or row["z_ext"] != ".tfz":
            raise SystemExit("review failed: %r" % row)
        if round_number:
            zandor.append(spent)

    def tools_run(round_number):
        for i, (threads, command) in enumerate(commands):
            seconds, peak = timed(threads, command)
            peaks[i] = max(peaks[i], peak)
            if round_number:
                tools[i].append(seconds)
        os.remove(tile_file)

    def peer_run(round_number):
        spent = in_process(source)
        if round_number:
            peers.append(spent)

    sides = [review, tools_run, peer_run]
    for round_number in range(rounds + 1):
        # Each round starts with another side.
        for k in range(len(sides)):
            sides[(round_number + k) % len(sides)](round_number)
    zandor_ms = ms(statistics.median(zandor))
    tool_ms = [ms(statistics.median(t)) for t in tools]
    total = sum(tool_ms)
    peer_ms = ms(statistics.median(peers))
    print("%-36s %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %11.1f %8.2f %11.1f %11.1f %11.1f" % (
        name, zandor_ms, tool_ms[0], tool_ms[1], tool_ms[2], total, zandor_ms / total, peer_ms,
        zandor_ms / peer_ms, status_kib("VmHWM") / 1024, max(peaks) / 1024, status_kib("VmHWM", peer.pid) / 1024))
    rows_out.append("review of %s|%.0f ms|vipsthumbnail 200, 1024 and vips dzsave: %.0f ms|%.2f"
                    % (name, zandor_ms, total, zandor_ms / total))
    rows_out.append("review of %s|%.0f ms|libvips in-process, warm: %.0f ms|%.2f"
                    % (name, zandor_ms, peer_ms, zandor_ms / peer_ms))
peer.stdin.close()
peer.wait()
if table:
    with open(table, "a") as f:
        f.writelines(line + "\n" for line in rows_out)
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
