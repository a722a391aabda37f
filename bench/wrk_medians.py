"""Medians of the wrk lines of the wrk benchmarks, and the rows of the
summary table: each comparison names its case and its peer by the labels'
beginnings, for every connection count that was run. Its ratios are the
medians of the rounds' own (each round runs both, one beside the other), so
that a machine whose load drifts between rounds moves both sides alike:
requests per second and, under many connections, processor time per
request.

    wrk_medians.py RESULTS CONNECTIONS TABLE_FILE "work|case label|peer label|peer text" ...
"""

import re
import statistics
import sys

scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text or "")
    return float(m.group(1)) * scale[m.group(2)] if m else None


def shown(v):
    return "-" if v is None else ("%.0fus" % (v * 1e3) if v < 1 else "%.2fms" % v)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


results, connections, table = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = {}
for line in open(results):
    f = line.rstrip("\n").split("|")
    rows.setdefault(f[0], []).append(f)
medians = {}
for label, runs in rows.items():
    rps = median([float(r[1]) for r in runs])
    lat = [median([ms(r[i]) for r in runs]) for i in range(2, 6)]
    cpu = median([float(r[6]) for r in runs if r[6] != "-"])
    medians[label] = (rps, lat, cpu)
    print("%-36s %11.0f %9s %9s %9s %9s %11s" % (label, rps, *map(shown, lat), "-" if cpu is None else "%.2f" % cpu))


def figure(rps, cpu, n):
    rate = "%.1fk req/s" % (rps / 1e3) if rps >= 1e3 else "%.0f req/s" % rps
    if n == 1:
        return "%s, %s" % (rate, shown(1e3 / rps))
    return rate if cpu is None else "%s, %.1f us CPU per request" % (rate, cpu)


lines = []
for layout in sys.argv[4:]:
    work, mine, theirs, peer = layout.split("|")
    # Every connection count that the case ran with, the given one first.
    counts = sorted({int(m.group(1)) for label in medians for m in [re.fullmatch(re.escape(mine) + r", c(\d+)", label)]
                     if m}, key=lambda n: (n != connections, -n))
    for n in counts:
        a = medians.get("%s, c%d" % (mine, n))
        b = medians.get("%s, c%d" % (theirs, n))
        if not a or not b:
            continue
        what = "%s, %s" % (work, "one connection" if n == 1 else "%d connections" % n)
        pairs = list(zip(rows["%s, c%d" % (mine, n)], rows["%s, c%d" % (theirs, n)]))
        ratio = "%.2fx" % median([float(x[1]) / float(y[1]) for x, y in pairs])
        cpu = median([float(x[6]) / float(y[6]) for x, y in pairs if n > 1 and "-" not in (x[6], y[6])])
        if cpu is not None:
            ratio += ", CPU %.2fx" % cpu
        lines.append("%s|%s|%s: %s|%s" % (what, figure(a[0], a[2], n), peer, figure(b[0], b[2], n), ratio))
print()
for line in lines:
    print("%-40s %-38s %-52s %s" % tuple(line.split("|")))
if table:
    with open(table, "a") as out:
        out.writelines(line + "\n" for line in lines)
