"""POST /log/<channel>: client log lines in their own files, and the limits on channel names."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402



def server():
    return z.shared_server()


def post_log(s, channel, body, content_type="text/plain", method="POST"):
    if isinstance(body, str):
        body = body.encode()
    head = "%s /log/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, channel)
    if content_type is not None:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return s.request(head.encode() + body)


def messages(s, channel):
    """(severity, message) of every line in the channel's file."""
    lines = []
    for line in s.log_text(channel).split("\r\n"):
        if line:
            fields = line.split("\t", 5)
            assert len(fields) == 6, line
            lines.append((fields[4], fields[5]))
    return lines


def test_lines_go_to_the_named_channel_with_their_severity():
    s = server()
    response = post_log(s, "app", "!disk almost full")
    assert response.status == 200 and response.body == b"\r\n", response
    assert response.header("content-type") == "text/plain; charset=utf-8"
    assert post_log(s, "App", "*failed", content_type="text/plain; charset=utf-8").status == 200
    assert post_log(s, "app", " plain").status == 200
    assert post_log(s, "app", "-dash").status == 200
    assert post_log(s, "app", "whole text").status == 200
    assert messages(s, "app") == [("! warn ", "disk almost full"), ("* error", "failed"), ("  log  ", "plain"),
                                  ("  log  ", "dash"), ("  log  ", "whole text")], messages(s, "app")


def test_line_breaks_and_tabs_in_a_record_cannot_forge_lines_or_fields():
    s = server()
    assert post_log(s, "forge", "!one\r\n1\t2\t2020-01-01\t00:00:00.000000\t* error\tforged\nthree").status == 200
    lines = messages(s, "forge")
    assert lines == [("! warn ", "one%0D%0A1%092%092020-01-01%0900:00:00.000000%09* error%09forged%0Athree")], lines


def test_requests_that_are_refused():
    s = server()
    cases = [
        ("main", "x ok", "text/plain", "POST", 400),
        ("MAIN", "x ok", "text/plain", "POST", 400),
        ("catalog_1", "x ok", "text/plain", "POST", 400),
        ("Database_7", "x ok", "text/plain", "POST", 400),
        ("a" * 65, "x ok", "text/plain", "POST", 503),
        ("app/", "x ok", "text/plain", "POST", 404),
        ("app", "x ok", "text/plain", "GET", 405),
        ("app", "x ok", "text/html", "POST", 415),
        ("app", "x ok", None, "POST", 415),
        ("app", "x", "text/plain", "POST", 400),
        ("app", "", "text/plain", "POST", 400),
        ("app", "y" * 8193, "text/plain", "POST", 413),
    ]
    for channel, body, content_type, method, status in cases:
        response = post_log(s, channel, body, content_type, method)
        assert response.status == status, (channel[:20], content_type, method, response.status)
    assert post_log(s, "big", "z" * 8192).status == 200
    assert not [name for name in os.listdir(s.logdir) if name.endswith("_catalog_1.log")]


def test_at_most_32_client_channels():
    with z.Zandor() as s:
        for i in range(32):
            assert post_log(s, "chan%d" % i, "!x").status == 200, i
        assert post_log(s, "one_more", "!x").status == 400
        assert post_log(s, "chan0", "!again").status == 200, "open channels keep working"
        assert len([n for n in os.listdir(s.logdir) if "_chan" in n]) == 32


if __name__ == "__main__":
    z.main(globals())
