"""An idle keep-alive connection is closed by the server after 60 seconds."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402


def test_idle_connections_are_closed_after_a_minute():
    with z.Zandor() as s:
        served = s.connect()
        reader = z.Reader(served)
        served.sendall(z.get("/index.html", s.port))
        assert reader.response().status == 200
        silent = s.connect()  # never sends a byte
        started = time.monotonic()
        assert reader.closed(timeout=90), "a kept connection is closed when idle"
        waited = time.monotonic() - started
        assert 55 <= waited <= 90, waited
        assert z.Reader(silent).closed(timeout=30)
        served.close()
        silent.close()
        assert s.call("ping")["jsonrpc"] == "2.0"


if __name__ == "__main__":
    z.run_tests(globals())
