"""A store whose table has a block length damaged in its index, read under
an address-space ceiling, as `ulimit -v` sets one, that the length is far
past: db_get and db_query answer the store's failure every time, never
`not enough memory`, the other keys stay usable, and close_db and the stop
that follow end cleanly."""

import glob
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_address_ceiling as ceiling  # noqa: E402
import test_ldb_ceiling as large  # noqa: E402
import zandor_e2e as z  # noqa: E402

MB = 1000 * 1000
FOOTER = 48
TRAILER = 5


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def varint_at(data, at):
    """The varint at `at`, and where the bytes after it begin."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def damage_first_block_length(path, length):
    """Writes the length of the table's first block, in its index, as
    `length`. Wider than the length it replaces, the index moves back into
    the meta index, which leveldb reads only for a filter policy (the store
    has none), so that the table keeps the size its manifest records."""
    with open(path, "rb") as f:
        table = bytearray(f.read())
    at = len(table) - FOOTER
    meta, at = varint_at(table, at)
    meta_size, at = varint_at(table, at)
    index, at = varint_at(table, at)
    index_size, at = varint_at(table, at)
    assert table[index + index_size] == 0, "a compressed index"
    assert table[index + index_size - 4:index + index_size] == b"\x01\0\0\0", "an index of one block"
    _, at = varint_at(table, index)  # the key bytes shared with the entry before: none
    key_bytes, value_at = varint_at(table, at)
    value_bytes, at = varint_at(table, value_at)
    _, size_at = varint_at(table, at + key_bytes)  # the block's offset
    _, end = varint_at(table, size_at)
    written = varint(length)
    growth = len(written) - (end - size_at)
    assert 0 <= growth <= meta_size + TRAILER, "no room before the index"
    assert value_bytes + growth < 0x80, "a wider entry"
    block = table[index:index + index_size + TRAILER]
    block[size_at - index:end - index] = written
    block[value_at - index] = value_bytes + growth
    moved = index - growth
    table[moved:moved + len(block)] = block
    footer = varint(meta) + varint(meta_size) + varint(moved) + varint(index_size + growth)
    table[-FOOTER:] = footer.ljust(FOOTER - 8, b"\0") + table[-8:]
    with open(path, "wb") as f:
        f.write(table)


def answered(s, method, params):
    outcome = large.exchange(s, method, params)
    assert outcome[0] == "ok" and "error" not in outcome[1], (method, outcome)
    return outcome[1]


def test_a_block_length_past_the_ceiling_reads_as_damage_and_the_store_closes():
    z.plain_binary()
    s = z.Zandor(binary=z.PLAIN_BIN, wait=False, preexec_fn=ceiling.limited(400 * MB))
    try:
        s.wait_listening()
        path = os.path.join(s.root, "db")
        # Reopened, the value is written out as the store's one table.
        for first in (True, False):
            dbid = answered(s, "open_db", {"path": path})["dbid"]
            if first:
                answered(s, "db_put", {"dbid": dbid, "key": "large", "value": large.text_of(1, "damaged")})
            answered(s, "close_db", {"dbid": dbid})
        tables = glob.glob(os.path.join(path, "*.ldb"))
        assert len(tables) == 1, tables
        damage_first_block_length(tables[0], 1 << 30)

        dbid = answered(s, "open_db", {"path": path})["dbid"]
        reads = [("db_get", {"dbid": dbid, "key": "large"}, "leveldb get failed"),
                 ("db_query", {"dbid": dbid}, "leveldb iterator failed")]
        for method, params, failure in reads:
            for attempt in range(2):
                outcome = large.exchange(s, method, params)
                assert outcome == ("error", failure), (method, attempt, outcome)
        answered(s, "db_put", {"dbid": dbid, "key": "small", "value": "s"})
        assert answered(s, "db_get", {"dbid": dbid, "key": "small"})["value"] == "s"
        closed = large.exchange(s, "close_db", {"dbid": dbid})
        assert closed[0] == "ok", closed
        assert large.exchange(s, "ping", {"data": "alive"})[0] == "ok"
        s.signal(signal.SIGINT)
        assert s.wait(timeout=60) == 0, s.stderr_text()[-600:]
    finally:
        s.stop()


if __name__ == "__main__":
    z.main(globals())
