"""What one request may carry and make the service hold: the bytes of its head."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402


def server():
    return z.shared_server()


# -- the head ---------------------------------------------------------------------


def test_control_bytes_and_folded_lines_in_the_head_are_refused():
    s = server()
    refused = [
        b"Host: 127.0.0.1\x00evil\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x00b\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\rb\r\n",        # a carriage return alone
        b"Host: 127.0.0.1\r\nX-Note: a\nb\r\n",        # a line feed alone
        b"Host: 127.0.0.1\r\nX-Note: a\x01b\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x0bb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x1bb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x7fb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\r\n b\r\n",     # obsolete line folding
        b"Host: 127.0.0.1\r\nX-Note: a\r\n\tb\r\n",
        b" Host: 127.0.0.1\r\n",                       # white space before the first field
        b"Host: 127.0.0.1\r\nX-\x01Note: a\r\n",
    ]
    for lines in refused:
        with s.connect() as c:
            c.sendall(b"GET /clientaccesspolicy.xml HTTP/1.1\r\n" + lines + b"\r\n")
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == 400, (lines, response.status)
            assert reader.closed(), lines
    accepted = [
        b"Host: 127.0.0.1\r\nX-Note: a\tb\t\r\n",
        b"Host: 127.0.0.1\r\nX-Note: caf\xc3\xa9 \xff\r\n",
        b"Host:\t127.0.0.1\r\nX-Note:\r\n",
    ]
    for lines in accepted:
        response = s.request(b"GET /clientaccesspolicy.xml HTTP/1.1\r\n" + lines + b"\r\n")
        assert response.status == 200, (lines, response.status)


if __name__ == "__main__":
    z.main(globals())
