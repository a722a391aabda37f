"""Headless Chromium for the browser tests: a page served from a loopback
origin other than the service's reports its result back to that origin."""

import http.server
import mimetypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
OTHER_HOST = "other-origin.test"


def chromium(profile, *args):
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--host-resolver-rules=MAP %s 127.0.0.1" % OTHER_HOST] + list(args)


class PageServer:
    """Serves page() at any path, the files of `static` under /static/, and
    records what pages send to /report?result=..."""

    def __init__(self, page, static=None):
        self.reports = []
        self.page = page
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                content_type = "text/html; charset=utf-8"
                if url.path == "/report":
                    outer.reports.append(urllib.parse.parse_qs(url.query).get("result", [""])[0])
                    body = b"thanks"
                elif static and url.path.startswith("/static/"):
                    name = os.path.normpath(url.path[len("/static/"):])
                    path = os.path.join(static, name)
                    if name.startswith("..") or not os.path.isfile(path):
                        self.send_error(404)
                        return
                    with open(path, "rb") as f:
                        body = f.read()
                    content_type = mimetypes.guess_type(path)[0] or "application/octet-stream"
                else:
                    body = outer.page().encode()
                self.send_response(200)
                self.send_header("Content-Type", content_type)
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


def open_page(url, pages, *args, deadline=90):
    """Loads the page in Chromium and returns what it reported."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = subprocess.Popen(chromium(profile, *args, url), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            end = time.monotonic() + deadline
            while not pages.reports and time.monotonic() < end:
                time.sleep(0.1)
        finally:
            stop_browser(browser)
    assert pages.reports, "the page reported nothing"
    return pages.reports.pop()


def dom_at_the_end(url):
    """The DOM of the page where the browser ends up once it has opened url."""
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        return subprocess.run(chromium(profile, "--dump-dom", url), capture_output=True, timeout=120,
                              start_new_session=True).stdout.decode()
