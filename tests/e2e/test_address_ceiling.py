"""The release program started under an address-space ceiling, as `ulimit -v`
sets one, on four processors: it serves, or ends at once with exit 3 and an
`error:` line that names the shortage."""

import os
import resource
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

# A zandor built without sanitizers: an AddressSanitizer build neither
# throws std::bad_alloc nor lets RLIMIT_AS bound its heap.
PLAIN_BIN = os.environ.get("ZANDOR_PLAIN_BIN", "")
MB = 1000 * 1000
PROCESSORS = 4


def require_plain_binary():
    assert PLAIN_BIN and os.access(PLAIN_BIN, os.X_OK), "ZANDOR_PLAIN_BIN names no zandor built without sanitizers"


def limited(ceiling):
    """What runs in the child before zandor: the first four processors, and
    the ceiling (bytes, None for none) as `ulimit -v` sets it."""
    def apply():
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:PROCESSORS])
        if ceiling:
            resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
    return apply


def start_outcome(ceiling):
    """Starts zandor under the ceiling: "serves" when the banner came, a ping
    answered and SIGINT ended it with 0; else (exit code, stdout, stderr) of
    a start that ended by itself, before or after its banner."""
    s = z.Zandor(binary=PLAIN_BIN, wait=False, preexec_fn=limited(ceiling))
    try:
        try:
            s.wait_listening()
            alive = s.call("ping", {"data": "alive"})["result"]["data"] == "alive"
            time.sleep(0.2)  # a thread that fails just after the banner would end it by now
        except (AssertionError, OSError):
            alive = False
        if not alive or s.proc.poll() is not None:
            code = s.wait(timeout=60)
            return code, "\n".join(s.stdout_lines), s.stderr_text()
        s.signal(signal.SIGINT)
        code = s.wait(timeout=60)
        return "serves" if code == 0 else (code, "\n".join(s.stdout_lines), s.stderr_text())
    finally:
        s.stop()


def start_fault(outcome):
    """What is wrong with a start's outcome; None when nothing is."""
    if outcome == "serves":
        return None
    code, out, err = outcome
    if code == 127 and "error while loading shared libraries" in err:
        return None  # the loader's own failure, before any of the program runs
    if code != 3:
        return "exit %s: %s" % (code, err[-300:])
    if "Listening on" in out:
        return "a banner that says it listens: %r" % out
    lines = [line for line in err.splitlines() if line.startswith("error: ")]
    if not lines or "not enough memory" not in lines[0]:
        return "no error line naming the shortage: %r" % err[-300:]
    return None


def test_a_start_under_a_ceiling_serves_or_ends_with_exit_3_naming_the_shortage():
    require_plain_binary()
    # From ceilings the program's libraries barely fit in, where nothing can
    # serve, up to those where the whole service should: every start either
    # serves or fails cleanly.
    ceilings = list(range(120, 210, 10)) + [250, 300, 400, 550, 700]
    outcomes = {mb: start_outcome(mb * MB) for mb in ceilings}
    faults = {mb: start_fault(o) for mb, o in outcomes.items() if start_fault(o)}
    assert not faults, faults
    # Between the loader's need and the service's, a start that fails.
    assert any(o != "serves" and o[0] == 3 for o in outcomes.values()), outcomes
    # The service at rest needs far less than these.
    assert all(outcomes[mb] == "serves" for mb in (400, 550, 700)), outcomes


if __name__ == "__main__":
    z.main(globals())
