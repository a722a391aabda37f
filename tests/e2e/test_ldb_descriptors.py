"""Key-value stores under a limit of 1024 open files, as a fresh login sets
it: 60 stores of 45 small tables each answer every query and get beside 200
open connections, a catalog still opens and new connections are still
accepted, and the descriptors held for tables stay within a fifth of the
limit. Opens past the stores' share of the limit are refused, so that the
stores open answer many readers at once and new clients still reach the
service. Runs the program built without sanitizers, as users run it."""

import os
import resource
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402

LIMIT = 1024
STORES = 60
TABLES = 45
KEYS_PER_TABLE = 4
CONNECTIONS = 200


def key(table, i):
    return "t%03d-k%d" % (table, i)


def value(table, i):
    return ("value %d of table %d; " % (i, table)) * 5


def ok(s, method, params):
    result = c.ok(s, method, params)
    assert "error" not in result, (method, params, result)
    return result


def store_of_tables(s, path, count):
    """A store in path that holds its keys in `count` tables. Each round
    writes keys above every earlier round's and closes the store; the next
    open writes them out as a table of their own, which leveldb's merges
    move down whole rather than join to another."""
    for table in range(count + 1):
        dbid = ok(s, "open_db", {"path": path})["dbid"]
        if table < count:
            for i in range(KEYS_PER_TABLE):
                ok(s, "db_put", {"dbid": dbid, "key": key(table, i), "value": value(table, i), "sync": False})
        ok(s, "close_db", {"dbid": dbid})
    tables = [name for name in os.listdir(path) if name.endswith(".ldb")]
    assert len(tables) >= count, "the store holds %d tables" % len(tables)


def copies_of_a_store(root, stores, tables):
    """Paths of `stores` stores in root, each a copy of one of `tables` tables."""
    first = os.path.join(root, "store000")
    with z.Zandor(binary=z.plain_binary()) as s:
        store_of_tables(s, first, tables)
    paths = [first]
    for n in range(1, stores):
        paths.append(os.path.join(root, "store%03d" % n))
        shutil.copytree(first, paths[-1])
    return paths


def table_descriptors(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).endswith(".ldb"):
                count += 1
        except FileNotFoundError:
            pass
    return count


def fresh_login_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def test_many_stores_of_many_tables_answer_within_the_descriptor_limit():
    plain = z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-ldb-fds-") as root:
        stores = copies_of_a_store(root, STORES, TABLES)
        every_key = sorted(key(t, i) for t in range(TABLES) for i in range(KEYS_PER_TABLE))
        sampled = [(t, t % KEYS_PER_TABLE) for t in range(0, TABLES, 9)] + [(TABLES - 1, 0)]

        with z.Zandor(binary=plain, preexec_fn=fresh_login_limit) as s:
            held = []
            try:
                for _ in range(CONNECTIONS):
                    held.append(s.connect())
                dbids = [ok(s, "open_db", {"path": path})["dbid"] for path in stores]
                failed = []
                # Every table of every store is read, and stays in its
                # store's cache of tables, before any store is read again.
                for dbid in dbids:
                    reply = s.call("db_query", {"dbid": dbid, "limit": -1, "values": False})
                    if reply.get("result", {}).get("items") != every_key:
                        failed.append(("db_query", dbid, str(reply)[:200]))
                for dbid in dbids:
                    for table, i in sampled:
                        reply = s.call("db_get", {"dbid": dbid, "key": key(table, i)})
                        if reply.get("result", {}).get("value") != value(table, i):
                            failed.append(("db_get", dbid, str(reply)[:200]))
                assert not failed, "%d of %d calls failed, first %r" % (
                    len(failed), STORES * (1 + len(sampled)), failed[0])

                catalog = ok(s, "open_catalog", {"path": os.path.join(root, "catalog")})
                ok(s, "close_catalog", {"catid": catalog["catid"]})
                for _ in range(10):
                    assert z.try_ping(s.port) == "HTTP/1.1 200 OK"
                tables_held = table_descriptors(s.proc.pid)
                assert tables_held <= LIMIT // 5, "%d descriptors held for tables" % tables_held
            finally:
                for connection in held:
                    connection.close()
            assert s.call("ping")["jsonrpc"] == "2.0"


def test_opens_past_the_stores_share_are_refused_and_the_stores_open_answer_many_readers():
    # Each open store keeps some descriptors of its own beside its tables;
    # unbounded, enough of them took the room of the connections and of the
    # tables' reads, and most calls failed.
    stores, tables, readers = 200, 54, 64
    with tempfile.TemporaryDirectory(prefix="zandor-ldb-fds-") as root:
        paths = copies_of_a_store(root, stores, tables)
        every_key = sorted(key(t, i) for t in range(tables) for i in range(KEYS_PER_TABLE))
        sampled = [(t, t % KEYS_PER_TABLE) for t in range(0, tables, 11)]

        with z.Zandor(binary=z.plain_binary(), preexec_fn=fresh_login_limit) as s:
            replies = [s.call("open_db", {"path": path}) for path in paths]
            dbids = [reply["result"]["dbid"] for reply in replies if "result" in reply]
            refusals = [reply["error"] for reply in replies if "error" in reply]

            calls = [("db_query", {"dbid": dbid, "limit": -1, "values": False}, every_key) for dbid in dbids]
            calls += [("db_get", {"dbid": dbid, "key": key(t, i)}, value(t, i)) for dbid in dbids for t, i in sampled]
            failed = []

            def read(share):
                for method, params, wanted in share:
                    try:
                        reply = s.call(method, params)
                        found = reply.get("result", {}).get("items" if method == "db_query" else "value")
                    except (OSError, AssertionError) as e:
                        reply, found = repr(e), None
                    if found != wanted:
                        failed.append((method, params["dbid"], str(reply)[:200]))

            threads = [threading.Thread(target=read, args=(calls[n::readers],)) for n in range(readers)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert not failed, "%d of %d calls failed, first %r" % (len(failed), len(calls), failed[0])
            assert "accept failed" not in s.log_text()

            # The first opens took the share, every later one was refused.
            assert 60 <= len(dbids) < stores and all("error" in reply for reply in replies[len(dbids):]), \
                "%d stores opened" % len(dbids)
            for error in refusals:
                assert error["code"] == -32500 and error["message"].startswith(
                    "too many databases open: the %d open take the share of the %d open files" % (len(dbids), LIMIT)) \
                    and "kept for connections and tables" in error["message"], error

            # A client on a new connection closes a store, and another opens.
            ok(s, "close_db", {"dbid": dbids[0]})
            ok(s, "open_db", {"path": paths[-1]})


if __name__ == "__main__":
    z.run_tests(globals())
