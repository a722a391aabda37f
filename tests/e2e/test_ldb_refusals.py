"""Key-value calls under an address-space ceiling are told the truth both
ways: `not enough memory` only where no wait would let the call pass (the
same call sent again alone is refused again), a 503 with Retry-After only
where one does (the same call passes once the others are done). Beside a
loop of scans, at the least ceilings a store opens under, and right after a
large put."""

import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_address_ceiling as ceiling  # noqa: E402
import test_scan_ceiling as scans  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402
from test_ldb_room import MB, MiB, text_of  # noqa: E402

SHORTAGE = "not enough memory"


def answer(port, method, params, timeout=120):
    """How a call on a connection of its own was answered: ("ok", result),
    ("never", why) for `not enough memory` (the JSON-RPC error, or a 503
    whose body says it), ("wait", status) for a 503 with Retry-After, and
    ("other", what) for anything else."""
    try:
        response = z.response_on_own_connection(port, z.rpc_call(port, method, params), timeout)
    except (OSError, EOFError) as e:
        return "other", repr(e)
    if response.status == 503 and SHORTAGE.encode() in response.body:
        return ("other", response) if response.header("Retry-After") else ("never", response.status)
    if response.status == 503:
        return ("wait", 503) if response.header("Retry-After") else ("other", response)
    if response.status != 200:
        return "other", response
    reply = json.loads(response.body)
    if "error" in reply:
        message = reply["error"]["message"]
        return ("never", message) if message == SHORTAGE else ("other", reply["error"])
    if "error" in reply["result"]:
        return "other", reply["result"]
    return "ok", reply["result"]


def answer_after_waits(port, method, params, bound):
    """The call's answer, sent again after each 503 with Retry-After until
    `bound` seconds have passed: ("wait", 503) when it never passed."""
    deadline = time.monotonic() + bound
    while True:
        outcome = answer(port, method, params)
        if outcome[0] != "wait" or time.monotonic() > deadline:
            return outcome
        time.sleep(0.5)


def stored(port, dbid, key, value):
    got = answer_after_waits(port, "db_get", {"dbid": dbid, "key": key}, 30)
    return got[0] == "ok" and got[1]["value"] == value


def test_puts_beside_scans_wait_for_the_images_and_are_never_told_they_cannot_fit():
    """Writers of 1 to 7 MiB values on fresh keys beside a loop of scans of
    large photos, under ceilings that hold each of those puts alone: the
    images' room comes back as the scans end, so no put is told `not
    enough memory`; one refused waits for it (503 with Retry-After), and
    is stored when sent again once the scans are done."""
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-beside-scans-") as work:
        photos = os.path.join(work, "photos")
        scans.large_photos(photos, 5)
        # Sizes whose puts fit at rest with room to spare (the service maps
        # some 185 MB at rest after such a run).
        for mb, sizes in ((250, (1, 2)), (300, (1, 3, 5, 7))):
            s = z.Zandor(binary=z.PLAIN_BIN, preexec_fn=ceiling.limited(mb * MB))
            try:
                dbid = answer(s.port, "open_db", {"path": os.path.join(s.root, "db")})[1]["dbid"]
                stop = time.monotonic() + 20
                made = []

                def scan_loop():
                    for round_ in range(100):
                        if time.monotonic() > stop:
                            return
                        # A catalog of its own each round, closed after it,
                        # so that each scan makes its images anew.
                        try:
                            reply = scans.call_again(s, "open_catalog", {"path": os.path.join(s.root, "c%d" % round_)})
                            catid = reply["result"]["catid"]
                            rows, _ = scans.scan_rows(s, catid, photos)
                            scans.call_again(s, "close_catalog", {"catid": catid})
                        except scans.Refused:
                            continue
                        made.append(sum(row["status"] == "ok" for row in rows or []))

                outcomes = []
                lock = threading.Lock()

                def writer(number):
                    for i in range(1000):
                        if time.monotonic() > stop:
                            return
                        key = "w%d-%d" % (number, i)
                        value = text_of(sizes[(number + i) % len(sizes)] * MiB, key)
                        outcome = answer(s.port, "db_put", {"dbid": dbid, "key": key, "value": value, "sync": False})
                        with lock:
                            outcomes.append((outcome, key, value))

                threads = [threading.Thread(target=scan_loop)] + [
                    threading.Thread(target=writer, args=(n,)) for n in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                assert s.proc.poll() is None, s.stderr_text()[-300:]
                # The scans made images beside the writers.
                assert sum(made) >= 2, (mb, made)
                told = [(len(value) // MiB, outcome) for outcome, _, value in outcomes
                        if outcome[0] not in ("ok", "wait")]
                assert not told, (mb, "MiB and answer", told[:8])
                written = [(key, value) for outcome, key, value in outcomes if outcome[0] == "ok"]
                assert written, (mb, "nothing written")
                for key, value in written[:3]:
                    assert stored(s.port, dbid, key, value), (mb, key)
                # Those told to wait pass alone.
                for _, key, value in [o for o in outcomes if o[0][0] == "wait"][:4]:
                    again = answer_after_waits(s.port, "db_put",
                                               {"dbid": dbid, "key": key, "value": value, "sync": False}, 30)
                    assert again[0] == "ok", (mb, len(value) // MiB, again)
            finally:
                s.stop()


def calls_under(mb, photos, work, value_size):
    """Under the ceiling: a scan of the photos first when given, then
    open_db and a few puts of values of that size on fresh keys, each sent
    again while it is told to wait, for a while; then a get of what was
    put. Their answers, or None when the service did not start."""
    s = z.Zandor(binary=z.PLAIN_BIN, wait=False, preexec_fn=ceiling.limited(mb * MB))
    try:
        try:
            s.wait_listening()
        except AssertionError:
            return None
        if photos:
            reply = scans.call_again(s, "open_catalog", {"path": os.path.join(work, "catalog-%d" % mb)})
            if "result" in reply:
                scans.scan_rows(s, reply["result"]["catid"], photos)
        opened = answer_after_waits(s.port, "open_db", {"path": os.path.join(s.root, "db")}, 6)
        answers = {"open_db": opened[0]}
        if opened[0] == "ok":
            dbid = opened[1]["dbid"]
            for i in range(3):
                put = answer_after_waits(s.port, "db_put", {"dbid": dbid, "key": "k%d" % i,
                                                            "value": text_of(value_size, "%d" % i), "sync": False}, 6)
                answers["db_put %d" % i] = put[0]
            if answers["db_put 0"] == "ok":
                answers["db_get"] = answer_after_waits(s.port, "db_get", {"dbid": dbid, "key": "k0"}, 6)[0]
        assert s.proc.poll() is None, (mb, s.stderr_text()[-300:])
        return answers
    finally:
        s.stop()


def test_at_low_ceilings_key_value_calls_are_served_or_told_they_cannot_fit():
    """From the least ceiling the service starts under, fresh and after a
    scan, puts of 100 bytes; and puts of 4 MiB alone where they barely fit:
    open_db and the puts are served, or told `not enough memory`; never
    told to wait where no wait passes (each call is alone)."""
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-least-store-") as work:
        photos = os.path.join(work, "photos")
        os.mkdir(photos)
        camera = os.path.join(w.CORPUS, "photos", "camera")
        for name in ("Canon_40D.jpg", "Nikon_D70.jpg", "Pentax_K10D.jpg"):
            shutil.copy(os.path.join(camera, name), photos)
        runs = ([(mb, None, 100) for mb in range(163, 171)] + [(mb, photos, 100) for mb in range(165, 177, 2)] +
                [(mb, None, 4 * MiB) for mb in (220, 230, 240)])
        outcomes = {(mb, bool(scanned), size): calls_under(mb, scanned, work, size) for mb, scanned, size in runs}
        faults = {case: answers for case, answers in outcomes.items()
                  if answers and set(answers.values()) - {"ok", "never"}}
        assert not faults, faults
        # The calls were made: some stores opened and took the puts, of
        # either size.
        for size in (100, 4 * MiB):
            assert any(answers and answers.get("db_put 0") == "ok" for (_, _, of), answers in outcomes.items()
                       if of == size), outcomes


def test_a_get_right_after_a_large_put_is_answered():
    """Under 280 MB, after a scan of large photos, a get of an 8 MiB value
    sent as soon as its put (over the key's last value) is answered: the
    work after the put holds its room for a moment, and the get waits for
    it rather than be refused. The puts, which fit at rest, are stored
    (after a wait at most)."""
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-get-after-put-") as work:
        photos = os.path.join(work, "photos")
        scans.large_photos(photos, 5)
        with z.Zandor(binary=z.PLAIN_BIN, preexec_fn=ceiling.limited(280 * MB)) as s:
            reply = scans.call_again(s, "open_catalog", {"path": os.path.join(work, "catalog")})
            rows, _ = scans.scan_rows(s, reply["result"]["catid"], photos)
            assert any(row["status"] == "ok" for row in rows), rows
            dbid = answer(s.port, "open_db", {"path": os.path.join(s.root, "db")})[1]["dbid"]
            for i in range(8):
                key, value = "k%d" % (i % 3), text_of(8 * MiB, "v%d" % i)
                put = answer_after_waits(s.port, "db_put", {"dbid": dbid, "key": key, "value": value, "sync": False},
                                         30)
                assert put[0] == "ok", put
                got = answer(s.port, "db_get", {"dbid": dbid, "key": key})
                assert got[0] == "ok" and got[1]["value"] == value, (i, got[0], str(got[1])[:200])


if __name__ == "__main__":
    z.main(globals())
