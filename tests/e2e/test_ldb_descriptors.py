"""Key-value stores under a limit of 1024 open files, as a fresh login sets
it: 60 stores of 45 small tables each answer every query and get beside 200
open connections, a catalog still opens and new connections are still
accepted, and the descriptors held for tables stay within a fifth of the
limit. Runs the program built without sanitizers, as users run it."""

import os
import resource
import shutil
import sys
import tempfile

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


def store_of_tables(s, path):
    """A store in path that holds its keys in TABLES tables. Each round
    writes keys above every earlier round's and closes the store; the next
    open writes them out as a table of their own, which leveldb's merges
    move down whole rather than join to another."""
    for table in range(TABLES + 1):
        dbid = ok(s, "open_db", {"path": path})["dbid"]
        if table < TABLES:
            for i in range(KEYS_PER_TABLE):
                ok(s, "db_put", {"dbid": dbid, "key": key(table, i), "value": value(table, i), "sync": False})
        ok(s, "close_db", {"dbid": dbid})
    tables = [name for name in os.listdir(path) if name.endswith(".ldb")]
    assert len(tables) >= TABLES, "the store holds %d tables" % len(tables)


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
        first = os.path.join(root, "store00")
        with z.Zandor(binary=plain) as s:
            store_of_tables(s, first)
        stores = [first]
        for n in range(1, STORES):
            stores.append(os.path.join(root, "store%02d" % n))
            shutil.copytree(first, stores[-1])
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


if __name__ == "__main__":
    z.run_tests(globals())
