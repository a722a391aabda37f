"""The JSON-RPC caller of the benchmark scripts: one keep-alive connection to
a zandor that may still be starting."""

import http.client
import json
import time


def connect(port, timeout=600, start_wait=30):
    """A function call(method, params) that answers the result, or stops the
    benchmark with the error."""
    deadline = time.monotonic() + start_wait
    while True:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            connection.connect()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)

    def call(method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        connection.request("POST", "/rpc", body, {"Content-Type": "application/json-rpc"})
        reply = json.loads(connection.getresponse().read())
        if "error" in reply:
            raise SystemExit("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    return call


def run_to_end(call, method, params):
    """Starts a procedure and pages through its outputs until a complete,
    empty page closes it: the seconds from the call to then, and the rows."""
    started = time.perf_counter()
    procid = call(method, params)["procid"]
    rows = []
    while True:
        page = call("get_output", {"catid": params["catid"], "procid": procid, "first": len(rows), "count": 1000})
        rows += page["items"]
        if page["complete"] and not page["items"]:
            return time.perf_counter() - started, rows
        if not page["items"]:
            time.sleep(0.002)
