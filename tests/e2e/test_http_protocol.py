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
        (b"OPTIONS /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n"
         b"Access-Control-Request-Method: GET\r\n\r\n" % z.own_origin().encode(), 404),
        (b"BR@W / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405),
        (b"GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"GET /%ff%fe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        (b"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505),
        (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n\r\n", 411),
        (b"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405),
    ]
    for raw, status in cases:
        with s.connect() as c:
            c.sendall(raw)
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == status, (raw[:30], response.status)
            assert reader.closed(), "error pages close the connection"
    assert "/nothing/here - 404 Not Found" in s.log_text()
    # the server is still there
    assert s.call("ping")["result"]["data"] == ""


def test_messages_with_doubtful_framing_or_host_are_refused():
    s = server()
    # Each would be read one way here and another way by some other reader
    # of the same bytes; what follows the head must never be served as a
    # request of its own.
    smuggled = z.get("/nothing/smuggled", s.port)
    ping = b'{"jsonrpc":"2.0","method":"ping","id":1}'
    rpc = b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
    cases = [
        (rpc + b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n" % len(ping) + ping, 400),
        (rpc + b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n" % len(ping) + ping, 400),
        (b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411),
        (rpc + b"Content-Length: %d\r\nContent-Length: 0\r\n\r\n" % len(ping) + ping, 400),
        (b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400),
        (b"GET /index.html HTTP/1.1\r\nHost : evil.example\r\n\r\n", 400),
        (b"GET /index.html HTTP/1.1\r\nHost\t: evil.example\r\n\r\n", 400),
        (rpc + b"Content-Length : %d\r\n\r\n" % len(ping) + ping, 400),
        # a length, a version or a header line read loosely
        (rpc + b"Content-Length: %dabc\r\n\r\n" % len(ping) + ping, 400),
        (rpc + b"Content-Length: +%d\r\n\r\n" % len(ping) + ping, 400),
        (rpc + b"Content-Length: %d, %d\r\n\r\n" % (len(ping), len(ping)) + ping, 400),
        (rpc.replace(b"HTTP/1.1", b"HTTP/1.10") + b"Content-Length: %d\r\n\r\n" % len(ping) + ping, 400),
        (rpc.replace(b"HTTP/1.1", b"HTTP/1.1 junk") + b"Content-Length: %d\r\n\r\n" % len(ping) + ping, 400),
        (rpc + b"X-Note\r\nContent-Length: %d\r\n\r\n" % len(ping) + ping, 400),
    ]
    for raw, status in cases:
        with s.connect() as c:
            c.sendall(raw + smuggled)
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == status, (raw, response.status)
            assert response.header("connection") == "close"
            assert reader.closed(), raw
    assert "/nothing/smuggled" not in s.log_text()


def test_connection_tokens_compare_without_regard_to_case():
    s = server()
    for version, value, kept in (("1.1", "CLOSE", False), ("1.1", "Close", False), ("1.1", "foo, close", False),
                                 ("1.1", "closed", True), ("1.0", "keep-alive", True), ("1.0", "KEEP-ALIVE", True),
                                 ("1.0", "Keep-Alive, Close", False)):
        with s.connect() as c:
            reader = z.Reader(c)
            c.sendall(b"GET /index.html HTTP/%s\r\nHost: 127.0.0.1\r\nConnection: %s\r\n\r\n"
                      % (version.encode(), value.encode()))
            response = reader.response()
            assert response.status == 200
            assert (response.header("connection") == "close") != kept, (version, value, response.headers)
            if kept:
                c.sendall(z.get("/index.html", s.port))
                assert reader.response().status == 200, (version, value)
            else:
                assert reader.closed(), (version, value)


def test_head_answers_carry_no_body():
    s = server()
    policy = s.request(z.get("/clientaccesspolicy.xml", s.port))
    with s.connect() as c:
        reader = z.Reader(c)
        c.sendall(b"HEAD /clientaccesspolicy.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + z.get("/", s.port))
        head = reader.response(body=False)
        assert head.status == 200
        # the headers of the GET answer, with the length of its body
        assert head.header("content-length") == str(len(policy.body))
        assert head.header("content-type") == policy.header("content-type")
        # next on the connection is the answer to the pipelined GET, not a body
        page = reader.response()
        assert page.status == 200 and b"<html>" in page.body
    for raw, status in ((b"HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
                        (b"HEAD /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405)):
        with s.connect() as c:
            reader = z.Reader(c)
            c.sendall(raw)
            response = reader.response(body=False)
            assert response.status == status, (raw, response.status)
            assert int(response.header("content-length")) > 0
            assert reader.closed(), "nothing but the head: %r" % reader.buffer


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
