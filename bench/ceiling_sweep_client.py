"""The client of bench/bench_ceiling_sweep.sh: the release program on four
processors under `ulimit -v` ceilings, MB by MB (tests/e2e/test_scan_ceiling.py
takes a few of them).

Near the least ceiling it starts under: a start, pinged from its first
moment, and where it serves a scan of five camera photos; each line says
how it ended, and what is wrong with it, if anything (a start that served
and then gave up, a scan without a row or error, a shortage read otherwise
than `not enough memory`, a service gone).

Under ceilings that the large photos barely fit: each of the two alone,
then five copies in one scan; the photos the batch lost though they fit
alone, and whether a higher ceiling ever made fewer.

  ceiling_sweep_client.py FIRST-LAST[:STEP] FIRST-LAST[:STEP]
"""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_scan_ceiling as t  # noqa: E402
import workflow_e2e as w  # noqa: E402

CAMERA = ("Canon_40D.jpg", "Nikon_D70.jpg", "Pentax_K10D.jpg", "Reconyx_HC500_Hyperfire.jpg", "canon_hdr_YES.jpg")


def span(text):
    bounds, _, step = text.partition(":")
    first, _, last = bounds.partition("-")
    return range(int(first), int(last or first) + 1, int(step or 1))


def main(floor, large):
    faults = 0
    with tempfile.TemporaryDirectory(prefix="zandor-bench-sweep-") as work:
        folder = os.path.join(work, "camera")
        os.mkdir(folder)
        for name in CAMERA:
            shutil.copy(os.path.join(w.CORPUS, "photos", "camera", name), folder)
        print("starts and a scan of %d camera photos, 4 processors" % len(CAMERA))
        for mb in floor:
            outcome = t.start_and_scan(mb, folder, work)
            faults += outcome.fault is not None
            print("  %4d MB  %s%s" % (mb, outcome.ended, "; FAULT: %s" % outcome.fault if outcome.fault else ""),
                  flush=True)
        sources = t.large_photos(os.path.join(work, "batch"), 5)
        for name in t.LARGE:
            os.makedirs(os.path.join(work, name))
            shutil.copy(w.corpus_file("large", name), os.path.join(work, name))
        print("the large photos alone and five in one scan, 4 processors")
        made = []
        for mb in large:
            alone = {name: t.statuses_under(mb, os.path.join(work, name), work)[name] for name in t.LARGE}
            batch = t.statuses_under(mb, os.path.join(work, "batch"), work)
            lost = sorted(copy for copy, status in batch.items() if status != "ok" and alone[sources[copy]] == "ok")
            odd = sorted(status for status in set(batch.values()) | set(alone.values())
                         if status not in ("ok", t.NOT_ENOUGH_MEMORY))
            ok = sum(status == "ok" for status in batch.values())
            worse = bool(made) and ok < made[-1]
            made.append(ok)
            faults += bool(lost or odd or worse)
            print("  %4d MB  alone: %s; batch %d of 5 ok%s%s%s" % (
                mb, ", ".join("%s %s" % (n.split("-")[0], s) for n, s in alone.items()), ok,
                "; FAULT: lost though ok alone: %s" % ", ".join(lost) if lost else "",
                "; FAULT: other statuses: %s" % ", ".join(odd) if odd else "",
                "; FAULT: fewer than a lower ceiling" if worse else ""), flush=True)
    print("%d ceilings with a fault" % faults)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(span(sys.argv[1]), span(sys.argv[2]))
