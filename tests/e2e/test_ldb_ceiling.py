"""Key-value calls of large values under an address-space ceiling, as
`ulimit -v` sets one: each call is answered (done, `not enough memory`, or
503 while others hold the room), never by a closed connection, a silence or
the end of the process; the service answers pings after it, and a value is
in the store exactly when its put said it was written."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_address_ceiling as ceiling  # noqa: E402
import zandor_e2e as z  # noqa: E402

MB = 1000 * 1000
MiB = 1 << 20
SHORTAGE = "not enough memory"


def text_of(mib, salt):
    """A value of that many MiB that the store's compression shrinks, as
    stored documents do, and that differs from salt to salt."""
    line = ("%s: the quick brown fox jumps over the lazy dog, " % salt) * 20 + "\n"
    return (line * (mib * MiB // len(line) + 1))[:mib * MiB]


def exchange(s, method, params, timeout=120):
    """("ok", result), ("error", message), ("503", body) or ("closed", why):
    how one call on a connection of its own was answered."""
    try:
        response = z.response_on_own_connection(s.port, z.rpc_call(s.port, method, params), timeout)
    except (OSError, EOFError) as e:
        return "closed", repr(e)
    if response.status != 200:
        return str(response.status), response.body.decode("utf-8", "replace")
    reply = json.loads(response.body)
    if "error" in reply:
        return "error", reply["error"]["message"]
    return "ok", reply["result"]


def answered_as_a_shortage(outcome):
    kind, detail = outcome
    return (kind == "error" and detail == SHORTAGE) or (kind == "503" and SHORTAGE in detail)


def test_large_puts_under_a_ceiling_are_answered_and_kept_exactly_when_written():
    z.plain_binary()
    faults = []
    # Ceilings from just above where the service starts to where a put of
    # 60 MiB first fits; sizes on both sides of where a put settles.
    cases = [(ceiling_mb, mib) for ceiling_mb in (169, 173, 175, 200, 250, 300, 400) for mib in (1, 4, 16, 30, 60)
             if not (ceiling_mb < 175 and mib > 30)]
    # How far each case got.
    reached = {}
    for ceiling_mb, mib in cases:
        s = z.Zandor(binary=z.PLAIN_BIN, wait=False, preexec_fn=ceiling.limited(ceiling_mb * MB))
        try:
            try:
                s.wait_listening()
            except AssertionError:
                reached[ceiling_mb, mib] = "no start"
                continue  # a start without room ends before it serves: the ceiling tests check how
            where = "%d MiB under %d MB" % (mib, ceiling_mb)
            opened = exchange(s, "open_db", {"path": os.path.join(s.root, "db")})
            if opened[0] != "ok":
                assert answered_as_a_shortage(opened), (where, opened)
                reached[ceiling_mb, mib] = "no store"
                continue
            reached[ceiling_mb, mib] = "refused"
            dbid = opened[1]["dbid"]
            # The first put of a key, then one over it.
            for salt in ("first", "over"):
                value = text_of(mib, salt)
                put = exchange(s, "db_put", {"dbid": dbid, "key": "k", "value": value, "sync": False})
                written = put[0] == "ok" and "error" not in put[1]
                if written:
                    reached[ceiling_mb, mib] = "written"
                if not written and not answered_as_a_shortage(put):
                    faults.append("%s, put %s: %r" % (where, salt, (put[0], str(put[1])[:200])))
                # leveldb's work after the write is where the process ended.
                time.sleep(0.5)
                if s.proc.poll() is not None:
                    faults.append("%s, put %s: the service ended, exit %s" % (where, salt, s.proc.poll()))
                    break
                if exchange(s, "ping", {"data": "alive"})[0] != "ok":
                    faults.append("%s, put %s: no ping answered after it" % (where, salt))
                got = exchange(s, "db_get", {"dbid": dbid, "key": "k"})
                if got[0] == "ok":
                    stored = got[1].get("value")
                    if written and stored != value:
                        faults.append("%s, put %s: said written, not stored" % (where, salt))
                    if not written and stored == value:
                        faults.append("%s, put %s: said refused, yet stored" % (where, salt))
                elif not answered_as_a_shortage(got):
                    faults.append("%s, get after put %s: %r" % (where, salt, (got[0], str(got[1])[:200])))
            # The store takes small writes after whatever happened.
            if s.proc.poll() is None:
                small = exchange(s, "db_put", {"dbid": dbid, "key": "small", "value": "v", "sync": False})
                if small[0] != "ok" or "error" in small[1]:
                    faults.append("%s: a small put after it: %r" % (where, small))
        finally:
            s.stop()
    assert not faults, "\n".join(faults)
    # A program that never starts, or a store never opened, passes the
    # checks above untested: above the least ceiling it starts under, every
    # start serves and opens its store, and the smaller values are written
    # under the higher ceilings.
    assert all(how in ("refused", "written") for (ceiling_mb, _), how in reached.items() if ceiling_mb >= 175), reached
    assert {mib for (_, mib), how in reached.items() if how == "written"} >= {1, 4, 16}, reached


if __name__ == "__main__":
    z.main(globals())
