"""One wrk --latency output (standard input) and the server's processor time
-> one line label|requests/s|p50|p75|p90|p99|cpu us per request|errors,
printed as a table row on standard output.

    wrk_line.py LABEL CPU_TICKS TICKS_PER_SECOND
"""

import re
import sys

label, ticks, per_second = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = sys.stdin.read()
rps = re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)
requests = int(re.search(r"(\d+) requests in", text).group(1))
pct = dict(re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", text, re.M))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
socket_errors = re.search(r"Socket errors: (.*)", text)
cpu = "%.2f" % (ticks * 1e6 / per_second / requests) if requests else "-"
notes = (("non-2xx " + errors.group(1) + " ") if errors else "") + (socket_errors.group(1) if socket_errors else "")
fields = [label, rps, pct.get("50"), pct.get("75"), pct.get("90"), pct.get("99"), cpu, notes]
print("|".join(str(f) for f in fields))
sys.stderr.write("%-36s %11s %9s %9s %9s %9s %11s  %s\n" % tuple(fields))
