"""One rule for every route kind: a browser page of an allowed origin can read
every answer, errors included, and HEAD is answered as GET without the body."""

import functools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

ORIGIN = z.own_origin()
PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'


def server():
    return z.shared_server()


@functools.cache
def catalog():
    """(catid, item id) of a catalog of one photo with its thumbnail and tile file."""
    catid, _, items = d.scanned_catalog(server(), [d.corpus("photos/gps/DSCN0010.jpg")], createThumb=True)
    return catid, items[0]["id"]


def ask(method, path, origin=None, content_type=None, body=None, length=None):
    """The answer; length, when given, is the Content-Length sent in place of the body's."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    if origin:
        head += "Origin: %s\r\n" % origin
    if content_type:
        head += "Content-Type: %s\r\n" % content_type
    if body is not None or length is not None:
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    with server().connect() as s:
        s.sendall(head.encode() + b"\r\n" + (body or b""))
        reader = z.Reader(s)
        response = reader.response(body=method != "HEAD")
        assert reader.closed(), "nothing follows the answer to %s %s" % (method, path)
        return response


def cors_headers(response):
    return {name: values for name, values in response.headers.items() if name.startswith("access-control-")}


def test_every_answer_to_an_allowed_origin_carries_the_cors_headers():
    catid, item = catalog()
    tiles = "/catalog/%s/_tile/" % catid
    # method, path, content type, body, status; a body of an int is a
    # Content-Length sent without the body
    cases = [
        ("GET", "/catalog/%s/thumbnail/%d.jpg" % (catid, item), None, None, 200),
        ("GET", "/catalog/%s/preview/%d.jpg" % (catid, item), None, None, 404),  # not made
        ("GET", "/catalog/%s/thumbnail/9999.jpg" % catid, None, None, 404),
        ("GET", "/catalog/99/thumbnail/%d.jpg" % item, None, None, 404),
        ("GET", tiles + "%d.dzi" % item, None, None, 200),
        ("GET", tiles + "%d_files/0/0_0.jpg" % item, None, None, 200),
        ("GET", tiles + "%d_files/0/5_5.jpg" % item, None, None, 404),  # no such tile
        ("GET", tiles + "9999.dzi", None, None, 404),
        ("GET", tiles + "all.dzc", None, None, 200),
        ("GET", tiles + "foo.cxml", None, None, 404),
        ("GET", tiles + "all_files/9/0_0.jpg", None, None, 404),
        ("GET", "/", None, None, 200),
        ("GET", "/clientaccesspolicy.xml", None, None, 200),
        ("GET", "/nothing/here", None, None, 404),
        ("GET", "/rpc", None, None, 405),
        ("POST", "/index.html", "text/plain", b"x", 405),
        ("POST", "/rpc", "application/json", PING, 200),
        ("POST", "/rpc", "application/json", b'{"jsonrpc":"2.0","method":"no_such","id":1}', 400),
        ("POST", "/rpc", "text/plain", PING, 400),
        ("POST", "/log/app", "text/plain", b"-hello", 200),
        ("POST", "/log/app", "application/json", b"-hello", 415),
        ("POST", "/log/app/", "text/plain", b"-hello", 404),
    ]
    # Refused as the head is read, before the origin is checked: a refused
    # origin gets the same status.
    early = [
        ("POST", "/rpc", "application/json", 64 * 1024 * 1024 + 1, 413),
        ("POST", "/rpc", "application/json", None, 411),
        ("GET", "/a%zz", None, None, 400),
    ]
    for case in cases + early:
        method, path, content_type, body, status = case
        length, body = (body, None) if isinstance(body, int) else (None, body)
        allowed = ask(method, path, ORIGIN, content_type, body, length)
        assert allowed.status == status, (method, path, allowed.status)
        expected = {"access-control-allow-origin": [ORIGIN], "access-control-allow-credentials": ["true"]}
        if status == 405:
            # so that the page can read which methods the route serves
            expected["access-control-expose-headers"] = ["Allow"]
        assert cors_headers(allowed) == expected, (path, allowed.headers)
        assert "Origin" in allowed.headers.get("vary", []), (path, allowed.headers)
        refused = ask(method, path, "http://evil.example", content_type, body, length)
        assert refused.status == (status if case in early else 403), (path, refused.status)
        assert cors_headers(refused) == {}, (path, refused.headers)


def test_head_is_answered_as_get_without_the_body_on_every_route():
    catid, item = catalog()
    tiles = "/catalog/%s/_tile/" % catid
    paths = ["/", "/index.html", "/clientaccesspolicy.xml", "/catalog/%s/thumbnail/%d.jpg" % (catid, item),
             "/catalog/%s/preview/%d.jpg" % (catid, item), tiles + "%d.dzi" % item,
             tiles + "%d_files/0/0_0.jpg" % item, tiles + "all.dzc", tiles + "all.cxml", tiles + "all_files/0/0_0.jpg",
             tiles + "sel.cxml", "/nothing/here", "/rpc", "/log/app"]
    for path in paths:
        for origin in (None, ORIGIN):
            got = ask("GET", path, origin)
            head = ask("HEAD", path, origin)
            assert head.status == got.status, (path, head.status, got.status)
            assert int(head.header("content-length")) == len(got.body), path
            del got.headers["date"], head.headers["date"]
            assert head.headers == got.headers, (path, head.headers, got.headers)



def test_a_method_that_a_route_does_not_serve_gets_405_naming_those_it_serves():
    catid, item = catalog()
    for path, allow in (("/rpc", "POST, OPTIONS"), ("/log/app", "POST, OPTIONS"), ("/", "GET, HEAD, OPTIONS"),
                        ("/catalog/%s/_tile/%d_files/0/0_0.jpg" % (catid, item), "GET, HEAD, OPTIONS")):
        served = allow.split(", ")
        for method in ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "PROPFIND"):
            answer = ask(method, path, ORIGIN, body=b"" if method in ("POST", "PUT", "PATCH") else None)
            if method in served:
                assert answer.status != 405, (method, path)
            else:
                assert answer.status == 405, (method, path, answer.status)
                assert answer.headers.get("allow") == [allow], (method, path, answer.headers)

if __name__ == "__main__":
    z.main(globals())
