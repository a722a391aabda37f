"""Local security: the Host check, allowed and refused origins with their CORS answers, and the request bounds."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'
CONFIGURED = "http://app.example:8080"


def server():
    return z.shared_server("--allow_origin", CONFIGURED)


def ping_with(headers):
    head = b"POST /rpc HTTP/1.1\r\nContent-Type: application/json-rpc\r\nContent-Length: %d\r\n" % len(PING)
    return head + "".join("%s: %s\r\n" % h for h in headers).encode() + b"\r\n" + PING


def no_wildcard(response):
    for values in response.headers.values():
        assert "*" not in values, response.headers


def test_host_must_name_this_machine():
    s = server()
    port = s.port
    for host, status in (("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200), ("localhost", 200),
                         ("[::1]:%d" % port, 200), ("127.0.0.1", 200),
                         ("evil.example:%d" % port, 403), ("evil.example", 403), ("127.0.0.1.evil.example", 403),
                         ("localhost.evil.example", 403)):
        response = s.request(ping_with([("Host", host)]))
        assert response.status == status, (host, response.status)


def test_allowed_origins_are_echoed_never_starred():
    s = server()
    allowed = ["http://127.0.0.1:3000", "http://localhost", "https://localhost:8443", "http://[::1]:9000",
               CONFIGURED]
    for origin in allowed:
        response = s.request(ping_with([("Host", "127.0.0.1"), ("Origin", origin)]))
        assert response.status == 200, (origin, response.status)
        assert response.header("access-control-allow-origin") == origin, (origin, response.headers)
        assert "Origin" in ",".join(response.headers.get("vary", [])), response.headers
        no_wildcard(response)


def test_refused_origins_get_403_without_cors_headers():
    s = server()
    for origin in ("http://evil.example", "http://app.example:8081", "https://app.example:8080", "null",
                   "http://127.0.0.1.evil.example"):
        response = s.request(ping_with([("Host", "127.0.0.1"), ("Origin", origin)]))
        assert response.status == 403, (origin, response.status)
        assert not [h for h in response.headers if h.startswith("access-control-")], response.headers


def test_preflight_allows_only_what_the_routes_use():
    s = server()
    raw = (b"OPTIONS /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
           b"Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n")
    response = s.request(raw)
    assert response.status == 200, response
    assert response.header("access-control-allow-origin") == "http://localhost:5173"
    methods = response.header("access-control-allow-methods")
    assert "POST" in methods and "PUT" not in methods and "DELETE" not in methods, methods
    assert "content-type" in response.header("access-control-allow-headers").lower()
    no_wildcard(response)
    refused = s.request(raw.replace(b"http://localhost:5173", b"http://evil.example"))
    assert refused.status == 403
    assert not [h for h in refused.headers if h.startswith("access-control-")]


def test_requests_without_origin_are_served_without_wildcards():
    s = server()
    for raw in (ping_with([("Host", "127.0.0.1")]), z.get("/clientaccesspolicy.xml", s.port)):
        response = s.request(raw)
        assert response.status == 200
        no_wildcard(response)


def test_bounds_on_head_and_body():
    s = server()
    big_header = z.get("/index.html", s.port, extra="X-Filler: %s\r\n" % ("f" * 70000))
    with s.connect() as c:
        try:
            c.sendall(big_header)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert z.Reader(c).response().status == 431
    huge = (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\n\r\n{" % (64 * 1024 * 1024 + 1))
    response = s.request(huge)
    assert response.status == 413, response.status
    fits = z.get("/index.html", s.port, extra="X-Filler: %s\r\n" % ("f" * 60000))
    assert s.request(fits).status == 200
    # nothing a client sent ended the process
    assert s.call("ping")["jsonrpc"] == "2.0"


def big_post_head(headers, length=60 * 1024 * 1024):
    head = (b"POST /rpc HTTP/1.1\r\nContent-Type: application/json-rpc\r\nContent-Length: %d\r\n" % length)
    return head + "".join("%s: %s\r\n" % h for h in headers).encode() + b"\r\n"


def test_refused_requests_are_answered_before_their_body():
    s = server()
    refused = ([("Host", "127.0.0.1"), ("Origin", "http://evil.example")],
               [("Host", "evil.example")],
               [("Host", "127.0.0.1"), ("Origin", "http://evil.example"), ("Expect", "100-continue")])
    for headers in refused:
        with s.connect() as c:
            c.settimeout(20)
            c.sendall(big_post_head(headers))  # and never the 60 MiB body
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == 403, (headers, response.status)
            assert reader.closed(), headers


def test_continue_is_sent_once_the_checks_pass():
    s = server()
    with s.connect() as c:
        c.settimeout(20)
        c.sendall(big_post_head([("Host", "127.0.0.1"), ("Origin", "http://localhost:3000"),
                                 ("Expect", "100-continue")], len(PING)))
        reader = z.Reader(c)
        interim = reader.response()
        assert (interim.status, interim.reason) == (100, "Continue"), interim
        assert interim.raw_head == b"HTTP/1.1 100 Continue"
        c.sendall(PING)
        response = reader.response()
        assert response.status == 200 and b'"result"' in response.body, response
        assert response.header("access-control-allow-origin") == "http://localhost:3000"


def test_open_connections_are_bounded():
    import resource
    bound = 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = bound + 256
    if soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            print("skipped: at most %d descriptors" % hard)
            return
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    with z.Zandor() as s:
        held = []
        try:
            # Connections in the middle of a request are not idle: none of
            # them makes room for another. These wait for their bodies, as
            # the server's "100 Continue" shows.
            for _ in range(bound):
                c = s.connect()
                c.sendall(b"POST /log/app HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                          b"Content-Length: 6\r\nExpect: 100-continue\r\n\r\n")
                assert z.Reader(c).response(body=False).status == 100
                held.append(c)
            with s.connect() as extra:
                assert z.Reader(extra).closed(), "a connection past the bound is closed at once"
            held.pop().close()
            served = None
            for _ in range(500):  # until the server has seen the close
                with s.connect() as c:
                    try:
                        c.sendall(z.get("/clientaccesspolicy.xml", s.port))
                        served = z.Reader(c).response().status
                        break
                    except (EOFError, ConnectionResetError, BrokenPipeError):
                        time.sleep(0.02)
            assert served == 200
            assert "connection refused: %d connections open" % bound in s.log_text()
            # the requests held open are still served
            held[0].sendall(b"-hello")
            assert z.Reader(held[0]).response().status == 200
        finally:
            for c in held:
                c.close()


if __name__ == "__main__":
    z.main(globals())
