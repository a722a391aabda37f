"""The client of bench/bench_stalls.sh: the measurements of the end-to-end
tests, made on a zandor of its own (ZANDOR_BIN), printed beside the bars
that the tests leave wide.

  stalls_client.py SECONDS
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import deepzoom_e2e as d  # noqa: E402
import test_request_limits as limits  # noqa: E402
import zandor_e2e as z  # noqa: E402


def line(what, value, bar, unit):
    print("  %-40s %8.1f %-3s  bar %5.0f %s%s" % (what, value, unit, bar, unit, "   over the bar" if value > bar else ""))


def main(seconds):
    with z.Zandor() as s:
        waits, quickest = limits.ping_waits_beside_large_calls(s, seconds)
        print("%d pings beside 60 MiB calls, the quickest call %.0f ms" % (len(waits), quickest * 1000))
        line("ping p99", waits[int(0.99 * (len(waits) - 1))] * 1000, 250, "ms")
        line("slowest ping", waits[-1] * 1000, 1000, "ms")

        catid, item, path = d.one_tiled_photo(s)
        urls = [url for url, _ in d.refused_tile_file_requests(catid, item["id"])]
        for name, answers, watch in d.hostile_tile_file_rounds(s, path, urls):
            print("%s: %d requests" % (name, len(answers)))
            line("slowest request", max(seconds for _, _, seconds in answers) * 1000, 1000, "ms")
            line("slowest ping beside them", watch.slowest_ping * 1000, 1000, "ms")
            line("most memory above idle", watch.most_above_idle / (1 << 20), 256, "MiB")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(float(sys.argv[1]))
