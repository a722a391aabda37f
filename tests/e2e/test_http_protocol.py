"""HTTP/1.0 and 1.1 over real sockets: split and pipelined requests, keep-alive, closing, error statuses."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

PING = b'{"jsonrpc":"2.0","method":"ping","params":{"data":"x"},"id":1}'


def server():
    return z.shared_server()


def ping_request(connection="keep-alive"):
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
            b"Connection: %s\r\nContent-Length: %d\r\n\r\n" % (connection.encode(), len(PING))) + PING


def test_a_request_sent_byte_by_byte_is_answered_like_a_whole_one():
    s = server()
    whole = s.request(ping_request("close"))
    with s.connect() as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in ping_request("close"):
            c.sendall(bytes([byte]))
            time.sleep(0.001)
        split = z.read_response(c)
    assert whole.status == split.status == 200
    assert whole.body == split.body


def test_keep_alive_and_pipelined_requests_share_one_connection():
    s = server()
    with s.connect() as c:
        reader = z.Reader(c)
        c.sendall(ping_request())
        first = reader.response()
        c.sendall(z.get("/index.html", s.port))
        second = reader.response()
        assert first.status == 200 and second.status == 200
        assert b"<html>" in second.body
        # three requests in one write, answered in order
        c.sendall(ping_request() + z.get("/", s.port) + ping_request("close"))
        answers = [reader.response() for _ in range(3)]
        assert [a.status for a in answers] == [200, 200, 200], answers
        assert answers[0].body == first.body and answers[2].body == first.body
        assert answers[1].header("content-location") == "/index.html"
        assert reader.closed(), "the last request asked to close"


def test_http_1_0_closes_unless_asked_to_keep_alive():
    s = server()
    with s.connect() as c:
        c.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        reader = z.Reader(c)
        response = reader.response()
        assert response.status == 200
        assert response.header("connection") == "close"
        assert reader.closed()
    with s.connect() as c:
        reader = z.Reader(c)
        c.sendall(b"GET /index.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        assert reader.response().status == 200
        c.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        assert reader.response().status == 200


def test_error_statuses():
    s = server()
    cases = [
        (z.get("/nothing/here", s.port), 404),
        (b"OPTIONS /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:1\r\n"
         b"Access-Control-Request-Method: GET\r\n\r\n", 404),
        (b"BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"GET /%ff%fe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505),
        (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n\r\n", 411),
        (b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405),
        (b"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405),
    ]
    for raw, status in cases:
        with s.connect() as c:
            c.sendall(raw)
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == status, (raw[:30], response.status)
            assert reader.closed(), "error pages close the connection"
    assert "unrecognized url:/nothing/here" in s.log_text()
    # the server is still there
    assert s.call("ping")["result"]["data"] == ""


def test_index_page_and_access_policy():
    s = server()
    root = s.request(z.get("/", s.port))
    index = s.request(z.get("/index.html", s.port))
    assert root.status == index.status == 200
    assert root.header("content-type") == "text/html; charset=utf-8"
    assert root.header("content-location") == "/index.html" and index.header("content-location") is None
    identity = root.header("server").encode()
    assert b"<title>" + identity + b"</title>" in root.body
    policy = s.request(z.get("/clientaccesspolicy.xml", s.port))
    assert policy.status == 200 and len(policy.body) == 286


if __name__ == "__main__":
    z.main(globals())
