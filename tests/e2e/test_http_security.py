"""Local security: the Host check, allowed and refused origins with their CORS answers, and the request bounds."""

import contextlib
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'
CONFIGURED = "http://app.example:8080"
NOBODY = 65534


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
                         ("[::1]:%d" % port, 200), ("127.0.0.1", 200), ("[::ffff:127.0.0.1]:%d" % port, 403),
                         ("[::ffff:7f00:1]:%d" % port, 403),
                         ("evil.example:%d" % port, 403), ("evil.example", 403), ("127.0.0.1.evil.example", 403),
                         ("localhost.evil.example", 403)):
        response = s.request(ping_with([("Host", host)]))
        assert response.status == status, (host, response.status)


def test_allowed_origins_are_echoed_never_starred():
    s = server()
    allowed = [z.own_origin("127.0.0.1"), z.own_origin("localhost"), z.own_origin().replace("http:", "https:"),
               z.own_origin("[::1]"), CONFIGURED]
    for origin in allowed:
        response = s.request(ping_with([("Host", "127.0.0.1"), ("Origin", origin)]))
        assert response.status == 200, (origin, response.status)
        assert response.header("access-control-allow-origin") == origin, (origin, response.headers)
        assert "Origin" in ",".join(response.headers.get("vary", [])), response.headers
        no_wildcard(response)


def test_refused_origins_get_403_without_cors_headers():
    # Another site's page reads nothing, and no preflight lets it past the
    # browser's guard of private addresses.
    s = server()
    for origin in ("http://evil.example", "http://app.example:8081", "https://app.example:8080", "null",
                   "http://127.0.0.1.evil.example"):
        response = s.request(ping_with([("Host", "127.0.0.1"), ("Origin", origin)]))
        assert response.status == 403, (origin, response.status)
        assert not [h for h in response.headers if h.startswith("access-control-")], response.headers
        preflight = s.request(b"OPTIONS /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n"
                              b"Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true"
                              b"\r\n\r\n" % origin.encode())
        assert preflight.status == 403, (origin, preflight.status)
        assert not [h for h in preflight.headers if h.startswith("access-control-")], preflight.headers


def test_each_refusal_goes_to_standard_error_once():
    # Where `make run` shows it to a web developer.
    with z.Zandor() as s:
        for _ in range(3):
            for origin in ("http://evil.example", "http://0.0.0.0:8000"):
                assert s.request(ping_with([("Host", "127.0.0.1"), ("Origin", origin)])).status == 403
            assert s.request(ping_with([("Host", "rebound.example")])).status == 403
        s.signal(2)
        assert s.wait() == 0
        lines = [line for line in s.stderr_text().splitlines() if line.startswith("refused ")]
    assert lines == [
        "refused origin: http://evil.example (not named by --allow_origin)",
        "refused origin: http://0.0.0.0:8000 (0.0.0.0 is the address that a server listens on to take every "
        "address, not one to open pages at; open the page as http://127.0.0.1:8000)",
        "refused host: rebound.example (not a loopback address, localhost or the service's address)"], lines


def test_preflight_allows_only_what_the_routes_use():
    s = server()
    origin = z.own_origin()
    raw = (b"OPTIONS /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n"
           b"Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n"
           % origin.encode())
    response = s.request(raw)
    assert response.status == 200, response
    assert response.header("access-control-allow-origin") == origin
    methods = response.header("access-control-allow-methods")
    assert "POST" in methods and "PUT" not in methods and "DELETE" not in methods, methods
    assert "content-type" in response.header("access-control-allow-headers").lower()
    no_wildcard(response)
    refused = s.request(raw.replace(origin.encode(), b"http://evil.example"))
    assert refused.status == 403
    assert not [h for h in refused.headers if h.startswith("access-control-")]


# A page server that can listen on one device alone, which needs no
# privilege: the listener of the device-bound cases.
PAGE_SERVER = r"""
import http.server, socket, sys
address, port, device = sys.argv[1], int(sys.argv[2]), sys.argv[3]

class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if device:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        super().server_bind()

with Server((address, port), http.server.SimpleHTTPRequestHandler) as served:
    print("Serving HTTP on %s port %d " % (address, served.server_address[1]), flush=True)
    served.serve_forever()
"""


def serve_as(uid, address, port=0, device=""):
    """A page server run as uid on address and port (0: a free one), on
    every device or on the one named, serving an empty folder of its own;
    (process, port)."""
    folder = tempfile.mkdtemp(prefix="zandor-pages-")
    os.chmod(folder, 0o755)
    process = subprocess.Popen(
        ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "/usr/bin/python3", "-I", "-u", "-c",
         PAGE_SERVER, address, str(port), device],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    banner = process.stdout.readline()  # "Serving HTTP on 127.0.0.1 port 40123 ..."
    found = re.search(r" port (\d+) ", banner)
    if not found:
        process.kill()
        raise AssertionError("no page server as uid %d: %s%s" % (uid, banner, process.communicate()[0]))
    process.folder = folder
    return process, int(found.group(1))


def stop_serving(process):
    process.kill()
    process.communicate()
    os.rmdir(process.folder)


def own_listener(address, port=0):
    return socket.create_server((address, port), family=socket.AF_INET6 if ":" in address else socket.AF_INET)


def answer_to(s, origin):
    """The status of a ping from a loopback origin, which is echoed: an
    allowed one's page reads the answer, a refused one's reads why, in one
    line that names no uid."""
    with socket.create_connection((s.address.strip("[]"), s.port), timeout=30) as c:
        c.sendall(ping_with([("Host", "127.0.0.1"), ("Origin", origin)]))
        response = z.read_response(c)
    assert response.header("access-control-allow-origin") == origin, (origin, response.headers)
    if response.status != 200:
        told = response.body.decode()
        assert told.startswith("refused origin: %s (" % origin) and told.count("\n") == 1, (origin, told)
        assert "uid" not in told, told
    return response.status


def spellings(port):
    """The origins of a loopback port as a browser writes them: by each address, by name, in both schemes."""
    return ["%s://%s:%d" % (scheme, host, port)
            for scheme in ("http", "https") for host in ("127.0.0.1", "[::1]", "localhost")]


def listening(listeners):
    """Starts the listeners on one free port, the owner's ("mine") first;
    (port, what to stop)."""
    mine = [address for who, address in listeners if who == "mine"]
    held = z.listen_on_one_port([a.replace("dual", "") for a in mine], dualstack=True) if mine else []
    port = held[0].getsockname()[1] if held else 0
    others = []
    try:
        for who, address in listeners:
            if who == "other":
                process, port = serve_as(NOBODY, address, port)
                others.append(process)
    except BaseException:
        stopped(held, others)
        raise
    if not listeners:  # a port where nobody listens any more
        gone = own_listener("127.0.0.1")
        port = gone.getsockname()[1]
        gone.close()
    return port, (held, others)


def stopped(held, others):
    for process in others:
        stop_serving(process)
    for s in held:
        s.close()


def test_a_loopback_origin_is_allowed_while_the_services_user_listens_on_its_port():
    # Who listens on a page's port, and what its origin gets as
    # (127.0.0.1, [::1], localhost), in either scheme. The browser may have
    # loaded a localhost page from either family, so the owner's sockets must
    # take connections on both.
    z.need_root()
    s = server()
    table = [
        ([("mine", "127.0.0.1")], (200, 403, 403)),
        ([("mine", "0.0.0.0")], (200, 403, 403)),
        ([("mine", "::1")], (403, 200, 403)),
        ([("mine", "127.0.0.1"), ("mine", "::1")], (200, 200, 200)),
        ([("mine", "::dual")], (200, 200, 200)),  # one wildcard socket that takes IPv4 too
        ([("other", "127.0.0.1")], (403, 403, 403)),
        ([("other", "::1")], (403, 403, 403)),
        ([("mine", "127.0.0.1"), ("other", "::1")], (200, 403, 403)),
        ([], (403, 403, 403)),
    ]
    failed = []
    for listeners, statuses in table:
        port, running = listening(listeners)
        try:
            got = tuple(answer_to(s, origin) for origin in spellings(port))
        finally:
            stopped(*running)
        if got != statuses * 2:
            failed.append((listeners, got))
    assert not failed, failed


def test_the_services_own_port_is_no_allowed_origin():
    # The service serves no page that calls it, and a page at its address
    # and port may have been served by anyone while it was down or on the
    # other family.
    s = server()
    got = [(origin, answer_to(s, origin)) for origin in spellings(s.port)]
    assert got == [(origin, 403) for origin in spellings(s.port)], got


def served_a_page(address, port):
    """Whether the server at address and port answers GET / with 200, as it would give the browser a page."""
    connection = http.client.HTTPConnection(address, port, timeout=10)
    try:
        connection.request("GET", "/")
        return connection.getresponse().status == 200
    finally:
        connection.close()


def test_a_page_whose_server_withdrew_cannot_call():
    # Another user's server serves the page, then stops listening, and the
    # page calls as the owner: the browser falls back to the family that the
    # owner holds, or the service starts where the page came from.
    z.need_root()
    s = server()
    got = {}

    # While the service runs: the other user takes [::1] of its port, which
    # a browser sent to localhost tries first.
    other, _ = serve_as(NOBODY, "::1", s.port)
    try:
        assert served_a_page("::1", s.port)
    finally:
        stop_serving(other)
    got["service running"] = answer_to(s, "http://localhost:%d" % s.port)

    # The same on a page port where the owner's server holds 127.0.0.1 alone.
    port, running = listening([("mine", "127.0.0.1"), ("other", "::1")])
    origin = "http://localhost:%d" % port
    try:
        assert served_a_page("::1", port)
        stop_serving(running[1].pop())
        got["page port"] = [answer_to(s, origin) for _ in range(3)]
        got["page port by address"] = answer_to(s, "http://127.0.0.1:%d" % port)
    finally:
        stopped(*running)
    # Once per origin and reason, with what to do, which trusts nobody else's server.
    got["logged"] = [line for line in s.log_text().splitlines() if "refused origin: %s " % origin in line]

    # While the service is down: the other user serves the page from the
    # service's address, a bookmark of the owner opens it, the service starts.
    other, port = serve_as(NOBODY, "127.0.0.1")
    try:
        assert served_a_page("127.0.0.1", port)
    finally:
        stop_serving(other)
    with z.Zandor(port=port) as late:
        assert late.port == port
        got["service down"] = answer_to(late, "http://127.0.0.1:%d" % port)

    logged = got.pop("logged")
    assert got == {"service running": 403, "page port": [403] * 3, "page port by address": 200,
                   "service down": 403}, got
    assert len(logged) == 1 and "--allow_origin" not in logged[0], logged


def test_the_answer_follows_a_change_of_listener():
    z.need_root()
    s = server()
    mine = own_listener("127.0.0.1")
    port = mine.getsockname()[1]
    origin = "http://127.0.0.1:%d" % port
    assert answer_to(s, origin) == 200
    # The owner's page server stops and another user's takes its port: seen
    # once what was found of the owner's server is no longer kept.
    mine.close()
    stopped_at = time.monotonic()
    other, _ = serve_as(NOBODY, "127.0.0.1", port)
    try:
        time.sleep(max(0.0, stopped_at + KEPT - time.monotonic()))
        assert answer_to(s, origin) == 403
    finally:
        stop_serving(other)
    mine = own_listener("127.0.0.1", port)
    try:
        assert answer_to(s, origin) == 200
    finally:
        mine.close()


# How long the service keeps what it found of a listener of its user, with
# room.
KEPT = 0.2


def test_another_users_listener_on_the_loopback_device_alone_counts():
    # Another user's page server on the other family's loopback or wildcard
    # address, on the loopback device alone (which any user may ask since
    # Linux 5.7), beside the owner's page server on the same port. A browser
    # sent to localhost may reach either family.
    z.need_root()
    s = server()
    for own_address, other_family in (("127.0.0.1", ("::1", "::")), ("::1", ("127.0.0.1", "0.0.0.0"))):
        for other_address in other_family:
            mine = own_listener(own_address)
            port = mine.getsockname()[1]
            other, _ = serve_as(NOBODY, other_address, port, device="lo")
            try:
                own_host = "[%s]" % own_address if ":" in own_address else own_address
                other_host = "[::1]" if ":" in other_address else "127.0.0.1"
                cases = [("http://localhost:%d" % port, 403),
                         ("http://%s:%d" % (other_host, port), 403),
                         ("http://%s:%d" % (own_host, port), 200)]
                got = [(origin, answer_to(s, origin)) for origin, _ in cases]
                assert got == cases, (own_address, other_address, got)
            finally:
                stop_serving(other)
                mine.close()


def listener(address, v6_only=False, device=""):
    """A socket of this process's user listening on a free port of the address."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6_only else 0)
    if device:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    s.bind((address, 0))
    s.listen()
    return s


def test_without_socket_diagnostics_only_what_takes_connections_counts():
    # /proc/net/tcp and tcp6 show neither IPV6_V6ONLY nor a bound device. An
    # owner's [::] listener that is IPv6-only (Node's listen('::') under
    # net.ipv6.bindv6only=1), or one bound to another device, takes no
    # connection to 127.0.0.1: a page served there by another user who has
    # since withdrawn must not call as the owner. Refused, with the reason.
    z.need_root()
    with tempfile.TemporaryDirectory() as folder:
        with z.Zandor(env=z.without_diagnostics(folder)) as s:
            got = []
            # A device other than loopback, where the machine has one.
            other_device = next((name for _, name in socket.if_nameindex() if name != "lo"), None)
            rows = [("::", True, "", "http://127.0.0.1:%d", 403),
                    ("::", True, "", "http://[::1]:%d", 200),
                    ("127.0.0.1", False, "", "http://127.0.0.1:%d", 200),
                    ("::", False, "", "http://localhost:%d", 200)]
            if other_device:
                rows.insert(1, ("0.0.0.0", False, other_device, "http://127.0.0.1:%d", 403))
            for address, v6_only, device, origin, status in rows:
                mine = listener(address, v6_only, device)
                try:
                    asked = origin % mine.getsockname()[1]
                    got.append((address, device, asked, answer_to(s, asked), status))
                finally:
                    mine.close()
            # Another user's server is counted as it is listed.
            other, port = serve_as(NOBODY, "127.0.0.1")
            try:
                got.append(("other", "", port, answer_to(s, "http://127.0.0.1:%d" % port), 403))
            finally:
                stop_serving(other)
            assert [g for g in got if g[3] != g[4]] == [], got
            log = s.log_text()
            first = int(got[0][2].rsplit(":", 1)[1])
            assert ("refused origin: http://127.0.0.1:%d (no socket takes connections on 127.0.0.1:%d: those of the "
                    "service's user (uid %d) on port %d are IPv6-only or bound to another device (read from "
                    "/proc/net/tcp" % (first, first, os.geteuid(), first)) in log, log
            assert log.count("IPv6-only or bound to another device (read from /proc/net/tcp") == (2 if other_device else 1), log
            assert "uid %d listens on port %d and may take connections to 127.0.0.1:%d" % (NOBODY, port, port) in log


@contextlib.contextmanager
def tables_and_a_page():
    """A zandor that has only the /proc tables to tell who listens, and a
    non-blocking listener of this user on 127.0.0.1, as a page server's."""
    with tempfile.TemporaryDirectory() as folder:
        with z.Zandor(env=z.without_diagnostics(folder)) as s:
            page = own_listener("127.0.0.1")
            page.setblocking(False)
            try:
                yield s, page
            finally:
                page.close()


def connections_taken(page):
    """The connections that the non-blocking listener page has taken since last asked, closed."""
    count = 0
    while True:
        try:
            page.accept()[0].close()
            count += 1
        except BlockingIOError:
            return count


# How long the service keeps what it found of the owner's listener, in s.
KEPT = 0.1


def test_without_socket_diagnostics_a_request_is_judged_once():
    # There each judgment of an origin where the owner alone is listed
    # connects to the page's port to find out who takes connections, and
    # reads the tables that grow with the machine's connections. A call
    # whose body comes after its head is judged once; a refused page's
    # calls look at the other family, for the advice, only for their first
    # line.
    with tables_and_a_page() as (s, page):
        port = page.getsockname()[1]
        got = []
        for origin in ("http://127.0.0.1:%d" % port, "http://[::1]:%d" % port):
            for _ in range(3):
                # Past what the last look kept, before the call and before
                # its body: a second judgement would look again.
                time.sleep(2 * KEPT)
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                    reader = z.Reader(c)
                    head = ping_with([("Host", "127.0.0.1"), ("Origin", origin), ("Expect", "100-continue")])
                    c.sendall(head[:-len(PING)])
                    response = reader.response()
                    if response.status == 100:
                        time.sleep(2 * KEPT)
                        c.sendall(PING)
                        response = reader.response()
                got.append((origin, response.status, connections_taken(page)))
    allowed, refused = "http://127.0.0.1:%d" % port, "http://[::1]:%d" % port
    assert [(origin, status) for origin, status, _ in got] == [(allowed, 200)] * 3 + [(refused, 403)] * 3, got
    assert [taken for _, _, taken in got] == [1, 1, 1, 1, 0, 0], got


def test_without_socket_diagnostics_a_pages_burst_of_loads_connects_once_in_a_while():
    # A viewer's page loads dozens of tiles at once over several connections,
    # each judged by its Origin or Fetch Metadata. There each judgment would
    # connect to the page's port and read the tables: what was found of the
    # owner's listener is kept for a tenth of a second, and loads that come
    # while it is looked up take that answer.
    with tables_and_a_page() as (s, page):
        port = page.getsockname()[1]
        loads = [("Origin: http://127.0.0.1:%d\r\n" % port),
                 ("Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
                  "Referer: http://127.0.0.1:%d/viewer.html\r\n" % port)]
        statuses = []

        def load():
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                reader = z.Reader(c)
                for extra in loads * 5:
                    c.sendall(z.get("/clientaccesspolicy.xml", s.port, extra=extra))
                    statuses.append(reader.response().status)

        started = time.monotonic()
        threads = [threading.Thread(target=load) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - started
        taken = connections_taken(page)
    assert statuses == [200] * 60, statuses
    # One lookup at a time, each answer kept for KEPT after it.
    assert 1 <= taken <= 1 + took / KEPT, (taken, took)


NODE_SERVER = ("const s = require('http').createServer((q, r) => r.end('page'));"
               "s.listen(0, process.argv[1], () => console.log('Serving HTTP on %s port %d', s.address().address,"
               " s.address().port));")


def started(command, folder):
    """A page server of this process's user, serving the folder, and the address and port it prints."""
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=dict(os.environ, PYTHONUNBUFFERED="1"))
    banner = process.stdout.readline()  # "Serving HTTP on 0.0.0.0 port 8000 (http://0.0.0.0:8000/) ..."
    found = re.search(r"Serving HTTP on (\S+) port (\d+)", banner)
    if not found:
        process.kill()
        raise AssertionError("%s: %s%s" % (command, banner, process.communicate()[0]))
    return process, found.group(1), int(found.group(2))


def test_common_page_servers():
    # The page servers of the README's table, as a web developer starts
    # them, and what each origin of their pages gets.
    s = server()
    dual_stack = {"localhost": 200, "127.0.0.1": 200, "[::1]": 200}
    layouts = [
        # Python's default binds the first passive address the system gives:
        # 0.0.0.0 on most (it prints http://0.0.0.0:<port>/), :: on others.
        (["/usr/bin/python3", "-m", "http.server", "0"],
         lambda address: {"0.0.0.0": 403, "127.0.0.1": 200, "localhost": 403} if address == "0.0.0.0"
         else dual_stack),
        (["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "0"],
         {"127.0.0.1": 200, "localhost": 403}),
        (["/usr/bin/python3", "-m", "http.server", "--bind", "::", "0"], dual_stack),
        (["node", "-e", NODE_SERVER, "::"], dual_stack),
        # The address that the system's resolver gives first for localhost:
        # ::1 with Debian's /etc/hosts, 127.0.0.1 where it names no other.
        (["node", "-e", NODE_SERVER, "localhost"], {"localhost": 403, "listened": 200}),
    ]
    got = []
    for command, wanted in layouts:
        with tempfile.TemporaryDirectory() as folder:
            process, address, port = started(command, folder)
            try:
                if callable(wanted):
                    wanted = wanted(address)
                listened = "[%s]" % address if ":" in address else address
                for host, status in wanted.items():
                    origin = "http://%s:%d" % (listened if host == "listened" else host, port)
                    got.append((command[-1], host, origin, answer_to(s, origin), status))
            finally:
                process.kill()
                process.communicate()
    assert [g for g in got if g[3] != g[4]] == [], got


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


def big_head(method, path, length=64 * 1024 * 1024, headers=(("Host", "127.0.0.1"),)):
    head = b"%s %s HTTP/1.1\r\nContent-Length: %d\r\n" % (method, path, length)
    return head + "".join("%s: %s\r\n" % h for h in headers).encode() + b"\r\n"


def test_refused_requests_are_answered_before_their_body():
    s = server()
    evil = ("Origin", "http://evil.example")
    cases = [
        (big_post_head([("Host", "127.0.0.1"), evil]), 403, None),
        (big_post_head([("Host", "evil.example")]), 403, None),
        (big_post_head([("Host", "127.0.0.1"), evil, ("Expect", "100-continue")]), 403, None),
        # no route serves the path, or none the method: known from the head too
        (big_head(b"PUT", b"/rpc"), 405, "POST, OPTIONS"),
        (big_head(b"POST", b"/index.html"), 405, "GET, HEAD, OPTIONS"),
        (big_head(b"FOO", b"/nope"), 404, None),
        (big_head(b"POST", b"/nope", headers=(("Host", "127.0.0.1"), ("Expect", "100-continue"))), 404, None),
        # what a handler refuses by the head alone: a client log record over
        # its bound, of another type, to no channel; a call that is no JSON
        (big_head(b"POST", b"/log/app", headers=(("Host", "127.0.0.1"), ("Content-Type", "text/plain"))), 413, None),
        (big_head(b"POST", b"/log/app", headers=(("Host", "127.0.0.1"), ("Content-Type", "text/html"))), 415, None),
        (big_head(b"POST", b"/log/app"), 415, None),
        (big_head(b"POST", b"/log/app/", headers=(("Host", "127.0.0.1"), ("Content-Type", "text/plain"))), 404, None),
        (big_head(b"POST", b"/rpc", headers=(("Host", "127.0.0.1"), ("Content-Type", "text/plain"))), 400, None),
        (big_head(b"POST", b"/rpc"), 400, None),
        (big_head(b"POST", b"/rpc", headers=(("Host", "127.0.0.1"), ("Content-Type", "text/plain"),
                                              ("Expect", "100-continue"))), 400, None),
        # answers that need no body at all
        (big_head(b"GET", b"/index.html"), 200, None),
        (big_head(b"GET", b"/clientaccesspolicy.xml", headers=(("Host", "127.0.0.1"), ("Expect", "100-continue"))),
         200, None),
        (big_head(b"HEAD", b"/index.html"), 200, None),
        (big_head(b"OPTIONS", b"/rpc"), 200, None),
    ]
    for raw, status, allow in cases:
        with s.connect() as c:
            c.settimeout(10)
            c.sendall(raw)  # and never the body
            reader = z.Reader(c)
            response = reader.response(body=not raw.startswith(b"HEAD"))
            assert response.status == status, (raw, response.status)
            assert response.header("allow") == allow, (raw, response.headers)
            # the body was not read: nothing after it may be taken for a request
            assert response.header("connection") == "close", (raw, response.headers)
            assert reader.closed(), raw
    # Whatever a handler's answer depends on is still read before it
    # answers, and the connection is kept.
    log_record = b"!" + b"r" * 8191
    ping = b'{"jsonrpc":"2.0","method":"ping","id":1}'
    for head, body in ((b"POST /log/app HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n", log_record),
                       (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n", ping)):
        with s.connect() as c:
            c.settimeout(10)
            reader = z.Reader(c)
            c.sendall(head + b"Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % len(body))
            assert reader.response().status == 100, head  # the head alone passed
            c.sendall(body)
            response = reader.response()
            assert response.status == 200, (head, response)
            assert response.header("connection") is None, (head, response.headers)
            c.sendall(z.get("/index.html", s.port))
            assert reader.response().status == 200, head


def test_requests_that_no_route_serves_hold_no_body_budget():
    s = server()
    # Five such heads would hold more than the 256 MiB that bodies in flight
    # may take, were their bodies awaited; a real call beside them still fits.
    held = []
    try:
        for _ in range(5):
            c = s.connect()
            held.append(c)
            c.settimeout(10)
            c.sendall(big_head(b"PUT", b"/rpc"))
        # each head is read, and refused, before the call comes
        assert [z.Reader(c).response().status for c in held] == [405] * 5
        body = b'{"jsonrpc":"2.0","method":"ping","params":{"data":"%s"},"id":1}' % (b"x" * 100000)
        response = s.rpc(body)
        assert response.status == 200, response
    finally:
        for c in held:
            c.close()


def test_continue_is_sent_once_the_checks_pass():
    s = server()
    origin = z.own_origin()
    with s.connect() as c:
        c.settimeout(20)
        c.sendall(big_post_head([("Host", "127.0.0.1"), ("Origin", origin), ("Expect", "100-continue")], len(PING)))
        reader = z.Reader(c)
        interim = reader.response()
        assert (interim.status, interim.reason) == (100, "Continue"), interim
        assert interim.raw_head == b"HTTP/1.1 100 Continue"
        c.sendall(PING)
        response = reader.response()
        assert response.status == 200 and b'"result"' in response.body, response
        assert response.header("access-control-allow-origin") == origin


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
