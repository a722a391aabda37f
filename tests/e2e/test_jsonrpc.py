"""JSON-RPC over POST /rpc: replies, every error code and the HTTP checks of the endpoint."""

import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402



def server():
    return z.shared_server()


def test_ping_answers_version_and_data_with_the_reply_headers():
    s = server()
    response = s.rpc('{"jsonrpc":"2.0","method":"ping","params":{"data":"hello \u00e9"},"id":1}'.encode())
    assert response.status == 200, response
    assert response.header("content-type") == "application/json-rpc; charset=utf-8"
    assert response.header("server").startswith("Zandor/")
    assert response.header("date")
    version = json.loads(response.body)["result"]["version"]
    assert response.body == ('{"jsonrpc":"2.0","result":{"data":"hello \u00e9","version":"%s"},"id":1}'
                             % version).encode(), response.body
    assert version.count(".") == 3
    # The call's three records are in the log by the time the answer arrives.
    tail = s.log_text().splitlines()[-3:]
    assert [line.split("\t")[5] for line in tail] == [
        'rpc > ping data:"hello \u00e9" ', 'rpc < ping data:"hello \u00e9" version:"%s" ' % version, "/rpc 200 OK"], tail


def test_control_bytes_from_a_client_reach_the_log_visibly_and_on_one_line():
    s = server()
    cases = [(0x00, "%00"), (0x01, "%01"), (0x09, "%09"), (0x0A, "%0A"), (0x0D, "%0D"), (0x1B, "%1B"),
             (0x1F, "%1F"), (0x7F, "%7F")]
    for byte, _ in cases:
        text = "<%s>" % chr(byte)
        assert s.call("ping", {"data": text, "k" + chr(byte): 1})["result"]["data"] == text
    with open(glob.glob(os.path.join(s.logdir, "*_main.log"))[0], "rb") as f:
        log = f.read()
    assert log.endswith(b"\r\n")
    lines = log[:-2].split(b"\r\n")
    for line in lines:
        assert line.count(b"\t") == 5 and all(b >= 0x20 and b != 0x7F for b in line.replace(b"\t", b" ")), line
    for byte, shown in cases:
        request = ('rpc > ping data:"<%s>" k%s:1 ' % (shown, shown)).encode()
        assert sum(line.endswith(b"\t" + request) for line in lines) == 1, (byte, request)


def test_ids_come_back_as_sent():
    s = server()
    for raw_id, expected in (('"a\\"b"', b'"a\\"b"'), ("4294967297", b"4294967297"), ("-7", b"-7")):
        body = '{"jsonrpc":"2.0","method":"ping","id":%s}' % raw_id
        response = s.rpc(body)
        assert response.status == 200 and response.body.endswith(b',"id":' + expected + b"}"), response


def test_command_errors_are_json_rpc_error_objects():
    s = server()
    for params in (None, {"pause": "yes"}, {"pause": 1.5}, [True]):
        reply = s.call("pause", params)
        assert reply == {"jsonrpc": "2.0", "error": {"code": -32602, "message": "invalid argument:pause"},
                         "id": 1}, reply
    # -32500 is the code of every other failure: here a catalog folder that
    # cannot be made because a plain file stands in its way.
    blocker = os.path.join(s.root, "blocker")
    with open(blocker, "w") as f:
        f.write("x")
    reply = s.call("open_catalog", {"path": os.path.join(blocker, "cat")})
    assert reply["error"]["code"] == -32500 and reply["id"] == 1, reply
    assert "result" not in reply
    assert s.call("pause", {"pause": True})["result"] == {"paused": True}
    assert s.call("pause", {"pause": 0})["result"] == {"paused": False}
    profile = s.call("get_app_profile")["result"]
    assert isinstance(profile, dict)


def test_rejected_messages_answer_400():
    s = server()
    bodies = [
        "not json at all",
        "[1, 2, 3, 4]",
        '{"jsonrpc":"1.0","method":"ping","id":1}',
        '{"jsonrpc":2,"method":"ping","id":1}',
        '{"jsonrpc":"2.0","method":"ping"}',
        '{"jsonrpc":"2.0","method":"ping","id":null}',
        '{"jsonrpc":"2.0","method":"ping","id":1.5}',
        '{"jsonrpc":"2.0","method":"no_such_method","id":1}',
        '{"jsonrpc":"2.0","method":"ping","id":1',
    ]
    for body in bodies:
        assert s.rpc(body).status == 400, body
    assert "rpc method not found:no_such_method" in s.log_text()
    assert "invalid json-rpc message" in s.log_text()


def test_deep_nesting_is_refused_at_once():
    s = server()
    head = '{"jsonrpc":"2.0","method":"ping","id":1,"params":{"data":"x","deep":'
    # the call object, params and 510 arrays: 512 levels
    assert s.rpc(head + "[" * 510 + "]" * 510 + "}}").status == 200
    assert s.rpc(head + "[" * 511 + "]" * 511 + "}}").status == 400
    # sixteen million brackets are refused at the first one past the bound,
    # in much less than the 30 s that the socket waits
    with s.connect() as c:
        body = (head + "[" * (16 * 1024 * 1024)).encode()
        c.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        assert z.read_response(c).status == 400
    assert s.call("ping")["result"]["data"] == ""


def test_endpoint_checks_method_type_and_body():
    s = server()
    ping = b'{"jsonrpc":"2.0","method":"ping","id":1}'
    # JSON and JSON-RPC, compared whole and without regard to case, with or
    # without parameters; the types a page may send without a preflight
    # (plain text, forms) and every other one are refused
    for content_type, status in (("application/json-rpc", 200), ("application/json-rpc; charset=utf-8", 200),
                                 ("Application/JSON-RPC;charset=utf-8", 200), ("application/json", 200),
                                 ("application/json; charset=utf-8", 200), ("APPLICATION/JSON", 200),
                                 ("text/plain", 400), ("text/plain; charset=utf-8", 400),
                                 ("application/x-www-form-urlencoded", 400), ("multipart/form-data; boundary=x", 400),
                                 ("application/jsonx", 400), ("application/jso", 400), ("application/json-rpcX", 400),
                                 ("application/json-rpc-x; charset=utf-8", 400), ("text/json", 400)):
        assert s.rpc(ping, content_type=content_type).status == status, content_type
    assert s.rpc(b"{}").status == 400, "shorter than 4 bytes"
    assert s.rpc(b"\xff\xfe{\x00}\x00").status == 400, "UTF-16"
    assert s.rpc(b"\xef\xbb\xbf" + ping).status == 200, "byte-order mark"
    assert s.rpc(b"\n\t " + ping).status == 200, "leading white space"
    assert s.rpc(b"   ").status == 400
    no_type = b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(ping) + ping
    assert s.request(no_type).status == 400
    for path in ("/rpc/", "/rpc//"):
        raw = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
               b"Content-Length: %d\r\n\r\n" % (path.encode(), len(ping))) + ping
        assert s.request(raw).status == 200, path
    assert s.request(z.get("/rpc", s.port)).status == 405
    assert s.request(z.get("/rpcx", s.port)).status == 404


if __name__ == "__main__":
    z.main(globals())
