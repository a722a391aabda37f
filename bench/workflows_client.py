"""The client of bench/compare_workflows.sh: two or more zandor programs (or
one under two environments) side by side on the same processors, in rounds
that take the sides in turn. Each round, each side: a fresh zandor under the
ceiling (`ulimit -v`, none for 0), the review of each 5120x2880 photograph
of tests/data/large (thumbnail, preview and tile file; the time from the
call until the procedure is complete), then a scan of a folder of 300
photographs (the camera photographs of tests/data/photos in turn and 8
copies of each large one spread among them) with every output: its time,
the minor page faults the service took over it and its peak resident size.
Medians, and the ratios of each side to the first, paired by round.

  workflows_client.py ROUNDS CEILING_MB LABEL=PROGRAM[,NAME=VALUE...] ...

NAME=VALUE pairs go to the side's environment (MALLOC_ARENA_MAX=8, say).
"""

import collections
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402

CORPUS = os.environ.get("ZANDOR_CORPUS_DIR") or os.path.join(HERE, "..", "tests", "data")
LARGE = ("safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg")
PHOTOS = 300
LARGE_COPIES = 8
EVERY_OUTPUT = {"createThumb": True, "createPreview": True, "createTile": True, "ignoreExifThumb": True}


def cores():
    listed = os.environ.get("ZANDOR_BENCH_CORES")
    available = sorted(os.sched_getaffinity(0))
    if listed:
        chosen = set()
        for part in listed.split(","):
            first, _, last = part.partition("-")
            chosen.update(range(int(first), int(last or first) + 1))
        return sorted(chosen)
    return available[:4]


def starter(ceiling):
    pinned = cores()

    def apply():
        os.sched_setaffinity(0, pinned)
        if ceiling:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
    return apply


def scan_folder(work):
    folder = os.path.join(work, "photos")
    os.mkdir(folder)
    camera = []
    for root, _, files in os.walk(os.path.join(CORPUS, "photos")):
        camera += [os.path.join(root, f) for f in files if f.lower().endswith((".jpg", ".jpeg", ".tif", ".tiff"))]
    camera.sort()
    large = [os.path.join(CORPUS, "large", name) for name in LARGE]
    total = LARGE_COPIES * len(large)
    # The large ones at even steps through the names.
    large_at = {(2 * k + 1) * PHOTOS // (2 * total): large[k % len(large)] for k in range(total)}
    taken = 0
    for i in range(PHOTOS):
        source = large_at.get(i)
        if source is None:
            source = camera[taken % len(camera)]
            taken += 1
        shutil.copy(source, os.path.join(folder, "%03d-%s" % (i, os.path.basename(source))))
    return folder


def minor_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[7])


def run_to_end(s, method, params):
    started = time.monotonic()
    procid = c.ok(s, method, params)["procid"]
    rows = c.poll(s, params["catid"], procid, timeout=900)
    return time.monotonic() - started, rows


def one_side(program, env, ceiling, folder, work, round_number):
    figures = {}
    with z.Zandor(binary=program, env=env, preexec_fn=starter(ceiling)) as s:
        catid = c.ok(s, "open_catalog", {"path": os.path.join(work, "catalog-%d-%d" % (round_number, time.time_ns()))})[
            "catid"]
        for name in LARGE:
            # A new file each time: one reviewed before is up to date.
            copy = os.path.join(work, "review-%d-%s" % (time.time_ns(), name))
            shutil.copy(os.path.join(CORPUS, "large", name), copy)
            seconds, rows = run_to_end(s, "review", dict(EVERY_OUTPUT, catid=catid, source=copy))
            assert rows and rows[0]["status"] == "ok", rows
            figures["review %s ms" % name.split("-")[0]] = seconds * 1000
        faults = minor_faults(s.proc.pid)
        seconds, rows = run_to_end(s, "scan", dict(EVERY_OUTPUT, catid=catid, source=folder, depth=1))
        figures["scan s"] = seconds
        figures["scan faults"] = minor_faults(s.proc.pid) - faults
        figures["scan ok"] = sum(r["status"] == "ok" for r in rows)
        figures["peak RSS MiB"] = z.status_field(s.proc.pid, "VmHWM") / (1 << 20)
    return figures


def main(rounds, ceiling_mb, sides):
    ceiling = ceiling_mb * 1000 * 1000 if ceiling_mb else None
    runs = collections.defaultdict(lambda: collections.defaultdict(list))
    with tempfile.TemporaryDirectory(prefix="zandor-bench-workflows-") as work:
        folder = scan_folder(work)
        print("%d rounds, %s, processors %s; sides: %s" % (
            rounds, "ulimit -v %d MB" % ceiling_mb if ceiling_mb else "no ceiling", ",".join(map(str, cores())),
            "; ".join("%s = %s %s" % (label, program, env or "") for label, program, env in sides)), flush=True)
        for round_number in range(rounds):
            order = sides[round_number % len(sides):] + sides[:round_number % len(sides)]
            for label, program, env in order:
                figures = one_side(program, env, ceiling, folder, work, round_number)
                for name, value in figures.items():
                    runs[label][name].append(value)
                print("  round %d %-10s %s" % (round_number + 1, label,
                                               ", ".join("%s %.1f" % (n, v) for n, v in figures.items())), flush=True)
    names = list(runs[sides[0][0]])
    print("%-28s" % "median" + "".join("%16s" % label for label, _, _ in sides) +
          "".join("%16s" % ("%s/%s" % (label, sides[0][0])) for label, _, _ in sides[1:]))
    for name in names:
        medians = [statistics.median(runs[label][name]) for label, _, _ in sides]
        first = runs[sides[0][0]][name]
        paired = [statistics.median(b / a for a, b in zip(first, runs[label][name]) if a) for label, _, _ in sides[1:]]
        print("%-28s" % name + "".join("%16.1f" % m for m in medians) + "".join("%16.3f" % p for p in paired))


def parse_side(text):
    label, _, rest = text.partition("=")
    program, *pairs = rest.split(",")
    env = dict(pair.split("=", 1) for pair in pairs) or None
    return label, program, env


if __name__ == "__main__":
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), int(sys.argv[2]), [parse_side(side) for side in sys.argv[3:]])
