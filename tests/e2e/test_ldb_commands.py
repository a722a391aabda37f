"""Key-value databases over /rpc: open_db, close_db, drop_db and the record
commands against the real zandor, with their defaults and errors, the query
walk, what a drop leaves behind, what reaches the logs and a restart."""

import glob
import os
import re
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

WORK = tempfile.TemporaryDirectory(prefix="zandor-ldb-e2e-")


def server():
    return z.shared_server()


def folder(*parts):
    return os.path.join(WORK.name, *parts)


def result(s, method, params):
    reply = s.call(method, params)
    assert "result" in reply, (method, reply)
    return reply["result"]


def error(s, method, params):
    reply = s.call(method, params)
    assert "error" in reply, (method, params, reply)
    return reply["error"]


def invalid(s, method, params, text):
    assert error(s, method, params) == {"code": -32602, "message": "invalid argument:" + text}, (method, params)


def open_db(s, path, **more):
    params = {"path": path}
    params.update(more)
    return result(s, "open_db", params)


def get(s, dbid, key):
    return result(s, "db_get", {"dbid": dbid, "key": key})


def stored(s, dbid):
    """Every key and value of the database, in key order."""
    reply = result(s, "db_query", {"dbid": dbid, "limit": -1})
    return [(row["key"], row["value"]) for row in reply["items"]]


def leveldb_files(path):
    own = re.compile(r"^(CURRENT|LOCK|LOG|LOG\.old|MANIFEST-\d+|\d+\.(log|ldb|sst|dbtmp))$")
    return sorted(name for name in os.listdir(path) if own.match(name))


# -- open, close ---------------------------------------------------------------


def test_open_db_answers_the_folder_and_log_folder_and_keeps_one_id_per_folder():
    s = server()
    path = folder("open", "nested", "db")
    first = open_db(s, path)
    assert os.path.isdir(path), "a missing folder is created with its parents"
    assert first["path"] == os.path.realpath(path)
    assert first["logPath"] == s.logdir, "without logPath the service's own log folder"
    assert first["dbid"].isdigit()
    # The database's log file carries the run's prefix, beside the main file.
    main = [n for n in os.listdir(s.logdir) if n.endswith("_main.log")]
    assert len(main) == 1, os.listdir(s.logdir)
    prefix = main[0][:-len("_main.log")]
    assert os.path.exists(os.path.join(s.logdir, "%s_database_%s.log" % (prefix, first["dbid"])))

    os.symlink(path, folder("open", "link"))
    for spelling in (path + "/", path + "//", folder("open", "nested", ".", "db"),
                     folder("open", "nested", "x", "..", "db"), folder("open", "link")):
        again = open_db(s, spelling, logPath=folder("other-logs"))
        assert again == first, (spelling, again)
    assert not os.path.exists(folder("other-logs")), "a second open keeps the first log folder"

    # Linux folders differ by letter case.
    upper = open_db(s, folder("open", "nested", "DB"))
    assert upper["dbid"] != first["dbid"] and upper["path"].endswith("/DB")

    own_logs = folder("open", "logs")
    other = open_db(s, folder("open", "second"), logPath=own_logs)
    assert other["logPath"] == own_logs and int(other["dbid"]) == int(upper["dbid"]) + 1
    assert glob.glob(os.path.join(own_logs, "*_database_%s.log" % other["dbid"]))


def test_open_db_refuses_bad_paths():
    s = server()
    before = set(os.listdir(WORK.name))
    cases = [
        ({}, "path"),
        ({"path": ""}, "path"),
        ({"path": None}, "path"),
        ({"path": ["/tmp"]}, "path"),
        ({"path": "relative/db"}, "path must be absolute"),
        ({"path": "./db"}, "path must be absolute"),
        ({"path": folder("fine"), "logPath": "relative/logs"}, "path must be absolute"),
    ]
    for params, text in cases:
        invalid(s, "open_db", params, text)
    assert not os.path.exists(os.path.join(os.getcwd(), "relative"))
    assert set(os.listdir(WORK.name)) - before <= {"fine"}

    # A plain file where the folder should be is a failure of its own kind.
    with open(folder("a-file"), "w") as f:
        f.write("x")
    assert error(s, "open_db", {"path": folder("a-file")})["code"] == -32500


def open_files(s, under):
    """Files below a folder that the service holds open."""
    names = []
    fd_dir = "/proc/%d/fd" % s.proc.pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith(under + "/"):
            names.append(target)
    return names


def test_close_db_is_idempotent_and_a_closed_id_is_gone():
    s = server()
    path = folder("close")
    logs = folder("close-logs")
    db = open_db(s, path, logPath=logs)["dbid"]
    assert result(s, "db_put", {"dbid": db, "key": "k", "value": "v"}) == {"dbid": db, "key": "k"}
    assert open_files(s, logs) and open_files(s, path)
    assert result(s, "close_db", {"dbid": db}) == {"dbid": db}
    assert open_files(s, logs) == [], "the database's log file is closed with it"
    assert open_files(s, path) == []
    assert result(s, "close_db", {"dbid": db}) == {"dbid": db}, "closing again is no error"
    assert result(s, "close_db", {"dbid": "99999"}) == {"dbid": "99999"}
    for params in ({}, {"dbid": ""}, {"dbid": None}):
        invalid(s, "close_db", params, "dbid")
    for method, params in (("db_get", {"key": "k"}), ("db_put", {"key": "k", "value": "v"}),
                           ("db_del", {"key": "k"}), ("db_query", {}), ("db_batch", {"items": []}),
                           ("drop_db", {})):
        params["dbid"] = db
        invalid(s, method, params, "dbid")

    reopened = open_db(s, path)["dbid"]
    assert reopened != db, "a folder opened again gets a new id"
    assert get(s, reopened, "k")["value"] == "v"


# -- single keys ---------------------------------------------------------------


def test_single_key_commands():
    s = server()
    db = open_db(s, folder("keys"))["dbid"]
    missing = {"dbid": db, "key": "nope", "error": "not_found", "reason": "missing", "statusCode": 404, "value": None}
    assert get(s, db, "nope") == missing

    # What "value" becomes: numbers and flags as text, every digit kept.
    for value, text in (("plain", "plain"), ("", ""), (12, "12"), (12345678901, "12345678901"),
                        (-12345678901, "-12345678901"), (18446744073709551615, "18446744073709551615"),
                        (0.5, "0.5"), (True, "true"), ("caf\u00e9 \u6f22", "caf\u00e9 \u6f22")):
        assert result(s, "db_put", {"dbid": db, "key": "v", "value": value}) == {"dbid": db, "key": "v"}
        assert get(s, db, "v") == {"dbid": db, "key": "v", "value": text}, value
    # Keys too; a key written as a number names the same record as its text.
    assert result(s, "db_put", {"dbid": db, "key": 4294967297, "value": "big"})["key"] == "4294967297"
    assert get(s, db, "4294967297")["value"] == "big"
    assert get(s, db, "1")["statusCode"] == 404

    # Insert only writes a new key; put replaces.
    assert result(s, "db_ins", {"dbid": db, "key": "i", "value": "first"}) == {"dbid": db, "key": "i"}
    assert result(s, "db_ins", {"dbid": db, "key": "i", "value": "second"}) == {
        "dbid": db, "key": "i", "error": "conflict", "reason": "already_exist", "statusCode": 409}
    assert get(s, db, "i")["value"] == "first"
    assert result(s, "db_put", {"dbid": db, "key": "i", "value": "third"}) == {"dbid": db, "key": "i"}
    assert get(s, db, "i")["value"] == "third"

    # Delete: absent keys are no failure; an insert after a delete succeeds.
    assert result(s, "db_del", {"dbid": db, "key": "i"}) == {"dbid": db, "key": "i"}
    assert result(s, "db_del", {"dbid": db, "key": "i"}) == {"dbid": db, "key": "i"}
    assert get(s, db, "i")["statusCode"] == 404
    assert "error" not in result(s, "db_ins", {"dbid": db, "key": "i", "value": "back"})

    # Every form of "sync" writes; a value "sync" cannot be read as is the default.
    for n, sync in enumerate((True, False, 0, 1, "yes", None)):
        key = "sync%d" % n
        assert "error" not in result(s, "db_put", {"dbid": db, "key": key, "value": "s", "sync": sync})
        assert get(s, db, key)["value"] == "s"
        assert "error" not in result(s, "db_del", {"dbid": db, "key": key, "sync": sync})


def test_single_key_errors_in_the_order_of_the_checks():
    s = server()
    db = open_db(s, folder("errors"))["dbid"]
    cases = [
        ("db_get", {}, "dbid"),
        ("db_get", {"dbid": "", "key": "k"}, "dbid"),
        ("db_get", {"dbid": db}, "key"),
        ("db_get", {"dbid": db, "key": ""}, "key"),
        ("db_get", {"dbid": db, "key": {"k": 1}}, "key"),
        ("db_get", {"dbid": "424242", "key": "k"}, "dbid"),
        ("db_get", {"dbid": "424242"}, "key"),
        ("db_put", {"dbid": db, "key": "k"}, "value"),
        ("db_put", {"dbid": db, "key": "k", "value": None}, "value"),
        ("db_put", {"dbid": db, "key": "k", "value": {"a": 1}}, "value"),
        ("db_put", {"dbid": db, "key": "k", "value": [1]}, "value"),
        ("db_put", {"dbid": "424242", "key": "k"}, "value"),
        ("db_put", {"dbid": "424242", "key": "k", "value": "v"}, "dbid"),
        ("db_ins", {"dbid": db, "value": "v"}, "key"),
        ("db_ins", {"dbid": db, "key": "k"}, "value"),
        ("db_del", {"dbid": db}, "key"),
        ("db_del", {"key": "k"}, "dbid"),
        ("db_query", {}, "dbid"),
        ("db_query", {"dbid": "0" + db}, "dbid"),
        ("db_batch", {"items": [{"type": "put", "key": "k"}]}, "dbid"),
    ]
    for method, params, text in cases:
        invalid(s, method, params, text)
    # Parameters that are no object name nothing.
    for method in ("db_get", "db_put", "db_query", "db_batch", "open_db", "drop_db"):
        reply = s.call(method, [db, "k", "v"])
        assert reply["error"]["code"] == -32602, (method, reply)
    assert get(s, db, "k")["statusCode"] == 404, "nothing was written by a refused call"


# -- query ----------------------------------------------------------------------

QUERY_KEYS = ["a", "a/1", "a/2", "a/3", "a0", "b", "ba", "c", "\u00e9"]


def test_query_start_direction_and_limits():
    s = server()
    db = open_db(s, folder("query"))["dbid"]
    for key in reversed(QUERY_KEYS):
        result(s, "db_put", {"dbid": db, "key": key, "value": "v:" + key})
    everything = QUERY_KEYS
    cases = [
        ({}, everything),
        ({"limit": 3}, ["a", "a/1", "a/2"]),
        ({"limit": -1}, everything),
        ({"limit": -5}, everything),
        ({"limit": 2.9}, ["a", "a/1"]),
        ({"limit": 4294967298}, ["a", "a/1"]),
        ({"limit": "3"}, everything),
        ({"gte": "b"}, ["b", "ba", "c", "\u00e9"]),
        ({"gt": "b"}, ["ba", "c", "\u00e9"]),
        ({"gte": "b", "gt": "b"}, ["b", "ba", "c", "\u00e9"]),
        ({"gte": "", "gt": "b"}, everything),
        ({"gte": "bb"}, ["c", "\u00e9"]),
        ({"lte": "b"}, ["a", "a/1", "a/2", "a/3", "a0", "b"]),
        ({"lt": "b"}, ["a", "a/1", "a/2", "a/3", "a0"]),
        ({"lte": "b", "lt": "a0"}, ["a", "a/1", "a/2", "a/3", "a0", "b"]),
        ({"lte": "", "lt": "b"}, everything),
        ({"gte": "a/", "lt": "a0"}, ["a/1", "a/2", "a/3"]),
        ({"gt": "a/1", "lte": "a/3"}, ["a/2", "a/3"]),
        ({"gt": "z"}, ["\u00e9"]),
        ({"gte": "c", "lte": "b"}, []),
        ({"prefix": "a/"}, ["a/1", "a/2", "a/3"]),
        ({"prefix": "a"}, ["a", "a/1", "a/2", "a/3", "a0"]),
        ({"prefix": "zz"}, []),
        ({"prefix": "a/", "gt": "a/1"}, ["a/2", "a/3"]),
        ({"prefix": "a/", "gte": "b"}, []),
        ({"prefix": "a/", "limit": 2}, ["a/1", "a/2"]),
        ({"reverse": True}, everything[::-1]),
        ({"reverse": True, "limit": 2}, ["\u00e9", "c"]),
        ({"reverse": 1, "lte": "b"}, ["b", "a0", "a/3", "a/2", "a/1", "a"]),
        ({"reverse": True, "lt": "b"}, ["a0", "a/3", "a/2", "a/1", "a"]),
        ({"reverse": True, "lte": "bz"}, ["ba", "b", "a0", "a/3", "a/2", "a/1", "a"]),
        ({"reverse": True, "lte": "\u00ff"}, everything[::-1]),
        ({"reverse": True, "gte": "b"}, ["\u00e9", "c", "ba", "b"]),
        ({"reverse": True, "gt": "b"}, ["\u00e9", "c", "ba"]),
        ({"reverse": True, "gte": "a/2", "lt": "b"}, ["a0", "a/3", "a/2"]),
        ({"reverse": True, "lte": "0"}, []),
        ({"reverse": True, "prefix": "a/"}, ["a/3", "a/2", "a/1"]),
        ({"reverse": True, "prefix": "zz"}, []),
        ({"reverse": True, "prefix": "0"}, []),
        ({"reverse": True, "prefix": "a/", "lte": "a/2"}, ["a/2", "a/1"]),
        # The last key at or below the bound does not begin with the prefix.
        ({"reverse": True, "prefix": "a/", "lte": "a0"}, []),
        ({"reverse": True, "prefix": "\u00e9"}, ["\u00e9"]),
        ({"reverse": False, "limit": 0}, []),
    ]
    for params, keys in cases:
        params = dict(params, dbid=db)
        reply = result(s, "db_query", params)
        assert reply == {"dbid": db, "count": len(keys),
                         "items": [{"key": k, "value": "v:" + k} for k in keys]}, (params, reply)

    # What a row holds.
    shapes = [
        ({"keys": False}, lambda k: "v:" + k),
        ({"values": False}, lambda k: k),
        ({"keys": 0, "values": True}, lambda k: "v:" + k),
    ]
    for params, row in shapes:
        reply = result(s, "db_query", dict(params, dbid=db, prefix="a/"))
        assert reply == {"dbid": db, "count": 3, "items": [row(k) for k in ["a/1", "a/2", "a/3"]]}, params
    assert result(s, "db_query", {"dbid": db, "keys": False, "values": False}) == {"dbid": db, "count": 9}
    assert result(s, "db_query", {"dbid": db, "keys": False, "values": False, "gt": "a0", "limit": 2}) == {
        "dbid": db, "count": 2}


def test_query_default_limit_is_300():
    s = server()
    db = open_db(s, folder("many"))["dbid"]
    items = [{"type": "put", "key": "k%04d" % i, "value": str(i)} for i in range(350)]
    assert result(s, "db_batch", {"dbid": db, "items": items}) == {"dbid": db}
    assert result(s, "db_query", {"dbid": db, "values": False})["count"] == 300
    everything = result(s, "db_query", {"dbid": db, "limit": -1, "keys": False})
    assert everything["items"] == [str(i) for i in range(350)]


# -- batch ----------------------------------------------------------------------


def test_batch_rows_are_all_or_nothing():
    s = server()
    db = open_db(s, folder("batch"))["dbid"]
    result(s, "db_put", {"dbid": db, "key": "old", "value": "1"})
    result(s, "db_put", {"dbid": db, "key": "gone", "value": "2"})

    ok = result(s, "db_batch", {"dbid": db, "sync": False, "items": [
        {"type": "put", "key": "p", "value": "pv"},
        {"type": "ins", "key": "i", "value": "iv"},
        {"type": "del", "key": "gone", "value": "ignored"},
        {"type": "del", "key": "never-there"},
        {"type": "put", "key": "empty"},
        {"type": "put", "key": "number", "value": 7},
        {"type": "put", "key": "twice", "value": "first"},
        {"type": "put", "key": "twice", "value": "second"},
    ]})
    assert ok == {"dbid": db}
    assert stored(s, db) == [("empty", ""), ("i", "iv"), ("number", ""), ("old", "1"), ("p", "pv"),
                             ("twice", "second")]

    # One insert of an existing key keeps every row out, deletes included.
    conflict = result(s, "db_batch", {"dbid": db, "items": [
        {"type": "put", "key": "new", "value": "x"},
        {"type": "del", "key": "old"},
        {"type": "ins", "key": "fresh", "value": "x"},
        {"type": "ins", "key": "p", "value": "x"},
    ]})
    assert conflict == {"dbid": db, "error": "conflict", "reason": "already_exist", "statusCode": 409}
    assert [k for k, _ in stored(s, db)] == ["empty", "i", "number", "old", "p", "twice"]
    assert get(s, db, "p")["value"] == "pv"

    # Elements that are no rows are skipped; with none left nothing is written.
    malformed = [1, "put", None, [], {}, {"type": "put"}, {"key": "k"}, {"type": "put", "key": ""},
                 {"type": "PUT", "key": "k"}, {"type": "upsert", "key": "k"}, {"type": "put", "key": 5},
                 {"type": 2, "key": "k"}]
    before = stored(s, db)
    for params in ({}, {"items": None}, {"items": {"type": "put", "key": "k"}}, {"items": "put"},
                   {"items": []}, {"items": malformed}):
        assert result(s, "db_batch", dict(params, dbid=db)) == {"dbid": db}, params
    assert stored(s, db) == before
    mixed = malformed + [{"type": "put", "key": "k", "value": "kept"}]
    assert result(s, "db_batch", {"dbid": db, "items": mixed}) == {"dbid": db}
    assert get(s, db, "k")["value"] == "kept"


# -- drop -----------------------------------------------------------------------


def drop(s, dbid):
    return result(s, "drop_db", {"dbid": dbid})


def test_drop_of_a_fresh_database_removes_its_folder():
    s = server()
    path = folder("drop-fresh")
    db = open_db(s, path)["dbid"]
    result(s, "db_put", {"dbid": db, "key": "k", "value": "v"})
    files = leveldb_files(path)
    assert files and len(files) == len(os.listdir(path)), os.listdir(path)
    def own_log_open():
        return [n for n in open_files(s, s.logdir) if n.endswith("_database_%s.log" % db)]

    assert own_log_open()
    reply = drop(s, db)
    assert not own_log_open(), "the database's log file is closed with it"
    assert reply == {"dbid": db, "dirs": {"total": 1, "omitted": 0, "removed": 1, "failed": 0},
                     "files": {"total": len(files), "omitted": 0, "removed": len(files), "failed": 0}}, reply
    assert not os.path.exists(path)
    main = s.log_text()
    assert "drop db dbid:%s\r\n" % db in main
    assert "db dropped dbid:%s dirs:1 omitted:0 removed:1 files:%d omitted:0 removed:%d\r\n" % (
        db, len(files), len(files)) in main
    # The id is gone; the folder opens again as a new, empty database.
    invalid(s, "db_get", {"dbid": db, "key": "k"}, "dbid")
    invalid(s, "drop_db", {"dbid": db}, "dbid")
    again = open_db(s, path)["dbid"]
    assert again != db and stored(s, again) == []


def test_drop_errors():
    s = server()
    for params, text in (({}, "dbid"), ({"dbid": ""}, "dbid"), ({"dbid": "31337"}, "dbid")):
        invalid(s, "drop_db", params, text)
    assert "drop db dbid:31337\r\n" in s.log_text(), "the request is logged before the lookup"
    assert "db dropped dbid:31337" not in s.log_text()


def test_drop_leaves_what_is_not_the_stores_own():
    s = server()
    path = folder("drop-shared")
    os.makedirs(os.path.join(path, "keep"))
    with open(os.path.join(path, "notes.txt"), "w") as f:
        f.write("mine")
    with open(os.path.join(path, "keep", "photo.jpg"), "w") as f:
        f.write("mine too")
    with open(os.path.join(path, "000123.txt"), "w") as f:
        f.write("looks numbered")
    logs = os.path.join(path, "logs")
    db = open_db(s, path, logPath=logs)["dbid"]
    # Enough data for leveldb to write table files, which go as well.
    chunk = "x" * (1 << 20)
    for n in range(6):
        result(s, "db_batch", {"dbid": db, "sync": False,
                               "items": [{"type": "put", "key": "big%d" % n, "value": chunk}]})
    result(s, "close_db", {"dbid": db})
    db = open_db(s, path)["dbid"]
    assert any(name.endswith(".ldb") for name in os.listdir(path)), os.listdir(path)
    own = leveldb_files(path)
    log_files = os.listdir(logs)

    reply = drop(s, db)
    # Folders "keep", "logs" and the folder itself, which holds them; files:
    # leveldb's, the user's three, the logs.
    assert reply["dirs"] == {"total": 3, "omitted": 3, "removed": 0, "failed": 0}, reply
    assert reply["files"]["removed"] == len(own) and reply["files"]["failed"] == 0, (reply, own)
    assert reply["files"]["omitted"] == 3 + len(log_files), (reply, log_files)
    assert sorted(os.listdir(path)) == ["000123.txt", "keep", "logs", "notes.txt"]
    assert os.listdir(os.path.join(path, "keep")) == ["photo.jpg"]
    assert sorted(os.listdir(logs)) == sorted(log_files)


def test_drop_of_a_database_in_the_service_log_folder_keeps_the_service_logs():
    s = server()
    db = open_db(s, s.logdir)["dbid"]
    result(s, "db_put", {"dbid": db, "key": "k", "value": "v"})
    service_files = sorted(n for n in os.listdir(s.logdir) if n.endswith(".log") and "_" in n)
    assert any(n.endswith("_main.log") for n in service_files)
    reply = drop(s, db)
    assert reply["dirs"] == {"total": 1, "omitted": 1, "removed": 0, "failed": 0}, reply
    assert reply["files"]["failed"] == 0, reply
    assert sorted(os.listdir(s.logdir)) == service_files
    assert result(s, "ping", {})["version"]
    assert "db dropped dbid:%s" % db in s.log_text(), "the main log is still written"


# -- logs -----------------------------------------------------------------------


def test_keys_and_values_never_reach_a_log():
    s = server()
    logs = folder("private-logs")
    db = open_db(s, folder("private"), logPath=logs)["dbid"]
    key, value = "KeyMarkerQ7", "ValueMarkerZ9"
    calls = [
        ("db_put", {"key": key, "value": value}),
        ("db_put", {"key": key + "n", "value": 12345678901}),
        ("db_ins", {"key": key, "value": value + "2"}),
        ("db_get", {"key": key}),
        ("db_get", {"key": key + "absent"}),
        ("db_query", {"prefix": key, "gte": key, "lte": key + "z"}),
        ("db_batch", {"items": [{"type": "put", "key": key + "b", "value": value + "b"},
                                {"type": "ins", "key": key, "value": value + "c"}]}),
        ("db_batch", {"items": [{"type": "del", "key": key + "b"}]}),
        ("db_del", {"key": key}),
        ("db_del", {"key": key + "absent"}),
        ("db_put", {"key": key}),
    ]
    for method, params in calls:
        s.call(method, dict(params, dbid=db))
    texts = []
    for path in glob.glob(os.path.join(s.logdir, "*")) + glob.glob(os.path.join(logs, "*")):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                texts.append(f.read().decode("utf-8", "replace"))
    everything = "\n".join(texts)
    for secret in ("KeyMarker", "ValueMarker", "12345678901", "Q7", "Z9"):
        assert secret not in everything, secret
    # What is logged instead: the database, the sizes and the row count.
    main = s.log_text()
    assert "rpc > db_put dbid:\"%s\" key:[11 bytes] value:[13 bytes]" % db in main, main[-2000:]
    assert "rpc > db_batch dbid:\"%s\" items:[array(2)]" % db in main
    assert "rpc > db_del dbid:\"%s\" key:[11 bytes]" % db in main
    database_log = "".join(texts)
    assert "conflict already_exist key bytes:11" in database_log
    assert "not_found missing key bytes:17" in database_log


# -- restart --------------------------------------------------------------------


def test_data_is_there_after_a_restart():
    path = folder("restart")
    writes = [
        ("db_put", {"key": "a", "value": "1"}),
        ("db_put", {"key": "b", "value": "2", "sync": False}),
        ("db_ins", {"key": "c", "value": "3", "sync": True}),
        ("db_batch", {"items": [{"type": "put", "key": "d", "value": "4"},
                                {"type": "del", "key": "a"}], "sync": False}),
    ]
    expected = [("b", "2"), ("c", "3"), ("d", "4")]
    # Stopped by a signal, then by the shutdown command.
    with z.Zandor() as first:
        db = open_db(first, path)
        assert db["dbid"] == "1", "ids begin anew in every run"
        for method, params in writes:
            assert "error" not in result(first, method, dict(params, dbid=db["dbid"]))
        first.signal(signal.SIGINT)
        assert first.wait() == 0
    with z.Zandor() as second:
        db = open_db(second, path)["dbid"]
        assert db == "1"
        assert stored(second, db) == expected
        result(second, "db_put", {"dbid": db, "key": "e", "value": "5", "sync": False})
        assert result(second, "shutdown", {}) == {"shutdown": True}
        invalid(second, "db_get", {"dbid": db, "key": "e"}, "dbid")
        assert second.wait() == 0
    with z.Zandor() as third:
        db = open_db(third, path)["dbid"]
        assert stored(third, db) == expected + [("e", "5")]


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        WORK.cleanup()
