"""kill -9 of zandor in the middle of a stream of db_batch calls: after a
restart every acknowledged batch is there in full and no batch is there in
part. Batches are larger than one leveldb log block, so a batch reaches the
file in several writes and a kill can fall between them."""

import http.client
import json
import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

ROWS = 6
VALUE_BYTES = 9000  # six rows: about 54 KB, more than one 32 KB log block
WRITERS = 3
ROUNDS = 3


def value_of(batch, row):
    head = "%s:%d:" % (batch, row)
    return head + "v" * (VALUE_BYTES - len(head))


class Writer(threading.Thread):
    """Sends batches on one keep-alive connection until the server dies."""

    def __init__(self, port, dbid, name, limit):
        super().__init__(daemon=True)
        self.port, self.dbid, self.name, self.limit = port, dbid, name, limit
        self.acknowledged = []
        self.sent = []
        self.failure = None

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            for n in range(self.limit):
                batch = "%s-%05d" % (self.name, n)
                params = {"dbid": self.dbid, "items": [
                    {"type": "put", "key": "%s/%d" % (batch, row), "value": value_of(batch, row)}
                    for row in range(ROWS)]}
                # Every way of asking for the write: default, synchronous, not.
                if n % 3:
                    params["sync"] = n % 3 == 1
                body = json.dumps({"jsonrpc": "2.0", "method": "db_batch", "params": params, "id": n})
                self.sent.append(batch)
                connection.request("POST", "/rpc", body, {"Content-Type": "application/json-rpc"})
                reply = json.loads(connection.getresponse().read())
                if reply.get("result") != {"dbid": self.dbid}:
                    self.failure = reply
                    return
                self.acknowledged.append(batch)
        except (OSError, http.client.HTTPException):
            pass  # the kill
        finally:
            connection.close()


def batches_in(s, dbid):
    """batch -> sorted row numbers found, from a walk over every key."""
    reply = s.call("db_query", {"dbid": dbid, "limit": -1, "values": False})["result"]
    assert reply["count"] == len(reply["items"])
    found = {}
    for key in reply["items"]:
        batch, _, row = key.rpartition("/")
        found.setdefault(batch, []).append(int(row))
    return found


def check_values(s, dbid, batch):
    reply = s.call("db_query", {"dbid": dbid, "prefix": batch + "/", "limit": -1})["result"]
    for item in reply["items"]:
        row = int(item["key"].rpartition("/")[2])
        assert item["value"] == value_of(batch, row), item["key"]


def test_acknowledged_batches_survive_a_kill_and_none_is_there_in_part():
    work = tempfile.TemporaryDirectory(prefix="zandor-ldb-crash-")
    path = os.path.join(work.name, "db")
    acknowledged = set()
    sent = set()
    in_flight_found = 0
    try:
        for round_number in range(ROUNDS):
            with z.Zandor() as s:
                dbid = s.call("open_db", {"path": path})["result"]["dbid"]
                writers = [Writer(s.port, dbid, "r%dw%d" % (round_number, w), 100000) for w in range(WRITERS)]
                for writer in writers:
                    writer.start()
                deadline = time.monotonic() + 20
                while sum(len(w.acknowledged) for w in writers) < 40 and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.05 * (round_number + 1))
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait(30)
                for writer in writers:
                    writer.join(30)
                    assert not writer.is_alive()
                    assert writer.failure is None, writer.failure
                    acknowledged.update(writer.acknowledged)
                    sent.update(writer.sent)
                assert len(acknowledged) >= 40 * (round_number + 1), len(acknowledged)

            with z.Zandor() as s:
                dbid = s.call("open_db", {"path": path})["result"]["dbid"]
                found = batches_in(s, dbid)
                partial = {b: rows for b, rows in found.items() if sorted(rows) != list(range(ROWS))}
                assert not partial, partial
                lost = acknowledged - set(found)
                assert not lost, sorted(lost)[:10]
                assert set(found) <= sent, sorted(set(found) - sent)[:10]
                for batch in found:
                    check_values(s, dbid, batch)
                in_flight_found = len(set(found) - acknowledged)
                print("round %d: %d batches acknowledged, %d sent, %d found (%d of them unacknowledged)"
                      % (round_number, len(acknowledged), len(sent), len(found), in_flight_found), flush=True)
                # An unacknowledged batch that made it is whole; count it from now on.
                acknowledged.update(found)
    finally:
        work.cleanup()


if __name__ == "__main__":
    z.run_tests(globals())
