"""The JSON-RPC side of the benchmark scripts: one keep-alive connection to
a zandor that is starting up, calls that stop the script on an error, and a
procedure followed through get_output to its end."""

import http.client
import json
import time


class Session:
    def __init__(self, port, wait=30):
        deadline = time.monotonic() + wait
        while True:
            try:
                self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
                self.connection.connect()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def call(self, method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        self.connection.request("POST", "/rpc", body, {"Content-Type": "application/json-rpc"})
        reply = json.loads(self.connection.getresponse().read())
        if "error" in reply:
            raise SystemExit("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def finish(self, catid, procid, page=100):
        """Every entry of a procedure, polled until a complete, empty page closes it."""
        rows = []
        while True:
            result = self.call("get_output", {"catid": catid, "procid": procid, "first": len(rows), "count": page})
            rows += result["items"]
            if result["complete"] and result["count"] == 0:
                return rows
            if result["count"] == 0:
                time.sleep(0.002)
