"""Catalogs over JSON-RPC: open with the database schema, folder identity,
close, reopen and drop, against the real zandor."""

import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402


SCHEMA = [
    "CREATE TABLE metadata (name TEXT PRIMARY KEY,value TEXT);",
    "CREATE TABLE media (id INTEGER PRIMARY KEY,uid TEXT,uri TEXT,folder TEXT,name TEXT,status TEXT,"
    "commit_time TEXT,source_volume TEXT,source_path TEXT,source_id TEXT,source_type TEXT,source_size INTEGER,"
    "source_ftime TEXT,source_w INTEGER,source_h INTEGER,metadata_size INTEGER,metadata_ext TEXT,"
    "thumbnail_size INTEGER,thumbnail_ext TEXT,thumbnail_w INTEGER,thumbnail_h INTEGER,thumbnail_pages INTEGER,"
    "preview_size INTEGER,preview_ext TEXT,preview_w INTEGER,preview_h INTEGER,preview_pages INTEGER,"
    "original_size INTEGER,original_ext TEXT,original_w INTEGER,original_h INTEGER,original_pages INTEGER,"
    "tile_size INTEGER,tile_ext TEXT,capture_time TEXT,orientation INTEGER,location TEXT,pages INTEGER);",
    "CREATE UNIQUE INDEX media_ix_1 on media (uid);",
    "CREATE TABLE properties (id INTEGER PRIMARY KEY,media_id INTEGER,name TEXT,value NONE);",
    "CREATE INDEX properties_ix_1 on properties (media_id);",
    "CREATE TABLE pending (id INTEGER PRIMARY KEY,batch INTEGER,media_id INTEGER,path TEXT);",
]


def server():
    return z.shared_server()


def workdir():
    return tempfile.mkdtemp(prefix="catalog-", dir=server().root)


def test_open_creates_the_database_with_the_catalog_schema():
    s = server()
    folder = os.path.join(workdir(), "new", "Photos")  # neither level exists yet
    result = c.ok(s, "open_catalog", {"path": folder})
    assert result["path"] == folder and result["logPath"] == s.logdir, result
    db = os.path.join(folder, "catalog.db")
    assert os.path.isfile(db)
    assert c.sqlite(db, ".schema").split("\n")[:-1] == SCHEMA
    assert c.sqlite(db, "SELECT name, value FROM metadata;") == "schema.version|6.0\n"
    assert c.sqlite(db, "PRAGMA encoding;") == "UTF-8\n"
    assert c.sqlite(db, "SELECT count(*) FROM media; SELECT count(*) FROM properties;") == "0\n0\n"
    for kind in ("thumbnail", "preview", "original", "metadata", "render"):
        assert os.path.isdir(os.path.join(folder, kind)), kind
    # The catalog logs on its own channel in the log folder it answered.
    ok = c.ok(s, "dir", {"catid": result["catid"], "source": folder})
    c.poll(s, result["catid"], ok["procid"])
    assert "dir start:" + folder in s.log_text("catalog_" + result["catid"])

    # A log folder of the client's, made when missing.
    logs = os.path.join(workdir(), "logs")
    other = c.ok(s, "open_catalog", {"path": os.path.join(workdir(), "x"), "logPath": logs})
    assert other["logPath"] == logs and os.path.isdir(logs)


def test_a_relative_log_folder_serves_catalogs_too():
    # --logdir is taken from the working folder; catalogs log beside it.
    base = workdir()
    relative = os.path.relpath(os.path.join(base, "rel-logs"))
    with z.Zandor(logdir=relative) as s:
        folder = os.path.join(base, "Photos")
        result = c.ok(s, "open_catalog", {"path": folder})
        assert result["logPath"] == os.path.join(base, "rel-logs"), result
        c.ok(s, "close_catalog", {"catid": result["catid"]})
        assert s.log_text("catalog_" + result["catid"]) != ""


def test_persist_decides_whether_the_catalog_keeps_a_database():
    s = server()
    cases = [({"persist": 0}, False), ({"persist": False}, False), ({"persist": "false"}, True),
             ({"persist": 1.0}, True), ({}, True)]
    for params, kept in cases:
        folder = workdir()
        catid = c.ok(s, "open_catalog", dict(params, path=folder))["catid"]
        assert os.path.exists(os.path.join(folder, "catalog.db")) == kept, params
        assert c.ok(s, "get_stats", {"catid": catid, "first": 0, "count": 1})["count"] == 0
        c.ok(s, "close_catalog", {"catid": catid})


def test_one_folder_is_one_catalog_whatever_its_spelling():
    s = server()
    base = os.path.realpath(workdir())
    folder = os.path.join(base, "Album")
    os.mkdir(folder)
    os.symlink(folder, os.path.join(base, "link"))
    catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
    spellings = [folder + "/", folder + "//", base + "/./Album", base + "/Album/.", base + "/x/../Album",
                 base + "/link", base + "/link/"]
    for spelling in spellings:
        result = c.ok(s, "open_catalog", {"path": spelling})
        assert result == {"catid": catid, "path": folder, "logPath": s.logdir}, (spelling, result)
    # Letter case names another folder on Linux, hence another catalog.
    other = c.ok(s, "open_catalog", {"path": os.path.join(base, "album")})
    assert other["catid"] != catid and other["path"] == os.path.join(base, "album")
    assert c.ok(s, "open_catalog", {"path": os.path.join(base, "ALBUM", "")})["catid"] not in (catid, other["catid"])


def test_bad_open_parameters_are_invalid_arguments():
    s = server()
    file_path = os.path.join(workdir(), "plain.txt")
    open(file_path, "w").close()
    cases = [
        (None, "invalid argument:path"),
        ({}, "invalid argument:path"),
        ({"path": ""}, "invalid argument:path"),
        ({"path": "relative/folder"}, "invalid argument:path must be absolute"),
        ({"path": "./here"}, "invalid argument:path must be absolute"),
        ({"path": 5}, "invalid argument:path must be absolute"),
        ({"path": "/ok", "logPath": "logs"}, "invalid argument:log path must be absolute"),
    ]
    for params, message in cases:
        assert c.error(s, "open_catalog", params) == (-32602, message), params
    assert not os.path.exists(os.path.join(os.getcwd(), "relative")), "nothing made under the working folder"
    # A file where the folder should be: the file system's error.
    code, message = c.error(s, "open_catalog", {"path": file_path})
    assert code == -32500 and "File exists" in message, message


def test_close_then_reopen_gives_a_new_catid_and_keeps_the_rows():
    s = server()
    folder = workdir()
    result = c.new_catalog(s, folder, [c.default_row(i) for i in (1, 2, 3)])
    catid = result["catid"]
    assert c.ok(s, "get_stats", {"catid": catid, "first": 0, "count": 10})["count"] == 3
    assert c.ok(s, "close_catalog", {"catid": catid}) == {"catid": catid}
    # A closed catalog is gone for every command; closing it again is no error.
    assert c.error(s, "get_stats", {"catid": catid, "first": 0, "count": 1}) == (-32602, "invalid argument:catid")
    assert c.ok(s, "close_catalog", {"catid": catid}) == {"catid": catid}
    assert c.ok(s, "close_catalog", {"catid": "999"}) == {"catid": "999"}
    assert c.error(s, "close_catalog", {}) == (-32602, "invalid argument:catid")
    reopened = c.ok(s, "open_catalog", {"path": folder})
    assert int(reopened["catid"]) > int(catid)
    stats = c.ok(s, "get_stats", {"catid": reopened["catid"], "first": 0, "count": 10})
    assert [row["id"] for row in stats["items"]] == [1, 2, 3]
    assert "closing a catalog with pending activity" not in s.log_text()


def logs_of(logdir, channels):
    text = ""
    for path in sorted(glob.glob(os.path.join(logdir, "*_%s.log" % channels))):
        with open(path, "rb") as f:
            text += f.read().decode("utf-8", "replace")
    return text


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_drop_deletes_only_what_the_catalog_made():
    s = server()
    folder = workdir()
    result = c.new_catalog(s, folder, [c.default_row(1, thumbnail_ext=".jpg", thumbnail_w=160, thumbnail_h=120),
                                       c.default_row(2)])
    # The user's files, named like the catalog's own and lying where the
    # catalog writes, but not recorded in its database.
    mine = {
        "IMG_0001.JPG": b"user photo",
        "Catalog.DB": b"a user's file named like the database",
        "Holiday/IMG_0002.JPG": b"user photo in a folder of the user",
        "Original/001.jpg": b"user photo in a folder named like a kind folder",
        "Screen/2.png": b"user picture in a folder named like a legacy kind folder",
        "thumbnail/IMG_0003.JPG": b"user photo among the thumbnails",
        "thumbnail/7.jpg": b"user photo named like an item file",
        "thumbnail/a/notes.txt": b"user text beside an item file",
        "thumbnail/b/2.jpg": b"where item 2's thumbnail would lie, had one been made",
        "preview/a/1.jpg": b"where item 1's preview would lie, had one been made",
    }
    for name, data in mine.items():
        write(os.path.join(folder, name), data)
    write(os.path.join(folder, "thumbnail", "a", "1.jpg"), b"made by the catalog")

    dropped = c.ok(s, "drop_catalog", {"catid": result["catid"]})
    assert dropped["catid"] == result["catid"]
    for group in ("folders", "files"):
        assert set(dropped[group]) == {"total", "omitted", "removed", "failed"}, dropped
    assert dropped["files"]["removed"] >= 2, dropped  # catalog.db and the thumbnail
    for name, data in mine.items():
        with open(os.path.join(folder, name), "rb") as f:
            assert f.read() == data, name
    assert not os.path.exists(os.path.join(folder, "catalog.db"))
    assert not os.path.exists(os.path.join(folder, "thumbnail", "a", "1.jpg"))
    for kind in ("original", "metadata", "render"):
        assert not os.path.exists(os.path.join(folder, kind)), kind
    # Every file and folder found is counted once: the user's as left in place,
    # with the folders that hold them (the catalog folder too).
    assert dropped["files"] == {"total": 12, "omitted": 10, "removed": 2, "failed": 0}, dropped
    assert dropped["folders"] == {"total": 12, "omitted": 9, "removed": 3, "failed": 0}, dropped
    text = s.log_text()
    assert "drop catalog catid:%s" % result["catid"] in text
    assert "catalog dropped catid:%s folders:" % result["catid"] in text

    # Gone: dropping again fails after its first log line.
    assert c.error(s, "drop_catalog", {"catid": result["catid"]}) == (-32602, "invalid argument:catid")
    assert c.error(s, "drop_catalog", {"catid": ""}) == (-32602, "invalid argument:catid")

    # A catalog folder that held only the catalog's own files goes entirely.
    empty = workdir()
    catid = c.ok(s, "open_catalog", {"path": empty})["catid"]
    dropped = c.ok(s, "drop_catalog", {"catid": catid})
    assert not os.path.exists(empty), dropped
    assert dropped["folders"]["failed"] == 0 and dropped["files"]["failed"] == 0, dropped



def test_a_database_of_another_program_is_refused_and_left_as_it_is():
    s = server()
    cases = {
        "another program's database": lambda db: c.sqlite(db, "CREATE TABLE notes (body TEXT);"
                                                               "INSERT INTO notes VALUES ('mine');"),
        "a text file": lambda db: write(db, b"notes of the user's, not a database\n"),
    }
    for what, make in cases.items():
        folder = workdir()
        db = os.path.join(folder, "catalog.db")
        make(db)
        with open(db, "rb") as f:
            before = f.read()
        entries = sorted(os.listdir(folder))
        code, message = c.error(s, "open_catalog", {"path": folder})
        assert (code, message) == (-32500, "not a catalog database path:" + db), (what, code, message)
        with open(db, "rb") as f:
            assert f.read() == before, what
        assert sorted(os.listdir(folder)) == entries, (what, os.listdir(folder))
        assert "not a catalog database:" + db in logs_of(s.logdir, "catalog_*"), what


def test_a_failed_open_is_forgotten_and_the_corrected_one_works():
    s = server()
    base = workdir()
    write(os.path.join(base, "a-file"), b"in the way of a log folder")
    folder = os.path.join(base, "new", "Photos")
    code, message = c.error(s, "open_catalog", {"path": folder, "logPath": os.path.join(base, "a-file", "logs")})
    assert code == -32500, (code, message)
    assert sorted(os.listdir(base)) == ["a-file"], "no folder is left of the failed open"
    result = c.ok(s, "open_catalog", {"path": folder, "logPath": os.path.join(base, "logs")})
    assert result["logPath"] == os.path.join(base, "logs"), result
    ok = c.ok(s, "dir", {"catid": result["catid"], "source": folder})
    c.poll(s, result["catid"], ok["procid"])
    assert "dir start:" + folder in logs_of(os.path.join(base, "logs"), "catalog_" + result["catid"])


if __name__ == "__main__":
    z.main(globals())
