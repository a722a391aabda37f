"""Headless Chromium: the index page shows, a page from an allowed loopback origin can call
/rpc and a page from another origin cannot."""

import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
OTHER_HOST = "other-origin.test"

PAGE = """<!DOCTYPE html>
<html><body><pre id="out">pending</pre><script>
function report(text) {
  document.getElementById("out").textContent = text;
  fetch("/report?result=" + encodeURIComponent(text));
}
fetch("http://127.0.0.1:%(port)d/rpc", {
  method: "POST",
  headers: {"Content-Type": "application/json-rpc"},
  body: JSON.stringify({jsonrpc: "2.0", method: "ping", params: {data: "from the browser"}, id: 1})
}).then(r => r.json())
  .then(j => report("OK " + j.result.data))
  .catch(e => report("BLOCKED " + e));
</script></body></html>
"""


def chromium(profile, *args):
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--host-resolver-rules=MAP %s 127.0.0.1" % OTHER_HOST] + list(args)


class PageServer:
    """Serves the test page on another loopback port and records what the page reports."""

    def __init__(self, zandor_port=0):
        self.reports = []
        self.zandor_port = zandor_port
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/report":
                    outer.reports.append(urllib.parse.parse_qs(url.query).get("result", [""])[0])
                    body = b"thanks"
                else:
                    body = (PAGE % {"port": outer.zandor_port}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def stop_browser(browser):
    """Ends Chromium with every helper process it started."""
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.killpg(browser.pid, sig)
        except ProcessLookupError:
            break
        try:
            browser.wait(grace)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(browser.pid, signal.SIGKILL)  # helpers left behind
    except ProcessLookupError:
        pass


def open_page(url, pages):
    """Loads the page in Chromium and returns what it reported."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(chromium(profile, url), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            deadline = time.monotonic() + 90
            while not pages.reports and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            stop_browser(browser)
    assert pages.reports, "the page reported nothing"
    return pages.reports.pop()


def test_index_page_shows_in_the_browser():
    with z.Zandor() as s, tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        dom = subprocess.run(chromium(profile, "--dump-dom", "http://127.0.0.1:%d/" % s.port),
                             capture_output=True, timeout=120, start_new_session=True).stdout.decode()
        identity = s.request(z.get("/", s.port)).header("server")
        assert "<title>%s</title>" % identity in dom, dom[:500]
        assert "%s version " % identity in dom


def test_allowed_origin_can_call_rpc_and_another_cannot():
    with z.Zandor() as s:
        pages = PageServer(s.port)
        try:
            allowed = open_page("http://127.0.0.1:%d/page.html" % pages.port, pages)
            assert allowed == "OK from the browser", allowed
            refused = open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages)
            assert refused.startswith("BLOCKED"), refused
            assert "rpc > ping" in s.log_text()
        finally:
            pages.close()


def test_allow_origin_option_admits_a_named_origin():
    pages = PageServer()
    try:
        with z.Zandor("--allow_origin", "http://%s:%d" % (OTHER_HOST, pages.port)) as s:
            pages.zandor_port = s.port
            result = open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages)
            assert result == "OK from the browser", result
    finally:
        pages.close()


if __name__ == "__main__":
    if not CHROMIUM:
        print("skipped: chromium is not installed (scripts/install-deps.sh installs it)")
        raise SystemExit(0)
    z.run_tests(globals())
