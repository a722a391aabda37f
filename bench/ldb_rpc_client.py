"""Times db_put and db_get through POST /rpc on one keep-alive connection,
with the keys, values and order of bench/ldb_bench.cpp. Prints one JSON
object: nanoseconds per call for each operation, and ping as the floor of a
call that does no store work. The client speaks HTTP on a plain socket:
http.client alone costs about as much per call as the server does.

    ldb_rpc_client.py PORT FOLDER OPS SYNC_OPS

With "fill" in place of the counts, it opens the database FOLDER, puts the
10000 keys into it and prints its dbid, for the runs under many connections.

    ldb_rpc_client.py PORT FOLDER fill
"""

import json
import socket
import sys
import time

KEY_SPACE = 10000
VALUE = "v" * 100
STRIDE = 7919


def key_of(i):
    return "key%08d" % (i % KEY_SPACE)


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.head = ("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json-rpc\r\n"
                     "Content-Length: " % port).encode()
        self.buffer = b""

    def _fill(self):
        chunk = self.socket.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        self.buffer += chunk

    def call(self, method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
        self.socket.sendall(self.head + str(len(body)).encode() + b"\r\n\r\n" + body)
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buffer) < length:
            self._fill()
        text, self.buffer = self.buffer[:length], self.buffer[length:]
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("%s: %r" % (method, head))
        reply = json.loads(text)
        if "result" not in reply or "error" in reply["result"]:
            raise SystemExit("%s failed: %r" % (method, reply))
        return reply["result"]


def timed(count, one):
    started = time.perf_counter_ns()
    for i in range(count):
        one(i)
    return (time.perf_counter_ns() - started) / count


def fill(client, folder):
    dbid = client.call("open_db", {"path": folder})["dbid"]
    for i in range(KEY_SPACE):
        client.call("db_put", {"dbid": dbid, "key": key_of(i), "value": VALUE, "sync": False})
    return dbid


def main():
    if sys.argv[3] == "fill":
        print(fill(Client(int(sys.argv[1])), sys.argv[2]))
        return
    port, folder, ops, sync_ops = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    client = Client(port)
    figures = {"ops": ops, "sync_ops": sync_ops}
    client.call("ping", {"data": "warm"})
    figures["ping"] = timed(ops, lambda i: client.call("ping", {"data": "bench"}))

    # Each put figure on a fresh database, as the direct ones are.
    for name, count, sync in (("put_async", ops, False), ("put_sync", sync_ops, True)):
        dbid = client.call("open_db", {"path": "%s/%s" % (folder, name)})["dbid"]
        figures[name] = timed(
            count, lambda i: client.call("db_put", {"dbid": dbid, "key": key_of(i), "value": VALUE, "sync": sync}))

    dbid = fill(client, folder + "/get")

    def get(i):
        if client.call("db_get", {"dbid": dbid, "key": key_of(i * STRIDE)})["value"] != VALUE:
            raise SystemExit("wrong value")

    figures["get"] = timed(ops, get)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
