"""Headless Chromium: the index page shows, a page from an allowed loopback origin can call
/rpc and a page from another origin cannot, nor lead the browser to the service."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402
from browser_e2e import CHROMIUM, OTHER_HOST, PageServer, chromium, dom_at_the_end, open_page  # noqa: E402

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


# The same call, reporting the status and the text of whatever answer the page may read.
READING_PAGE = PAGE.replace('.then(r => r.json())\n  .then(j => report("OK " + j.result.data))',
                            '.then(r => r.text().then(t => report(r.status + " " + t.trim())))')


# A page that sends the browser on to the target at once, as a link or a
# script of any page may.
LEAVING_PAGE = """<!DOCTYPE html>
<html><head><script>location.replace("%(target)s");</script></head><body>leaving</body></html>
"""


def ping_page(pages_port, page=PAGE):
    """A page server whose page pings the service at the port in its state (set once known)."""
    state = {"zandor_port": pages_port}
    pages = PageServer(lambda: page % {"port": state["zandor_port"]})
    pages.state = state
    return pages


def test_index_page_shows_in_the_browser():
    with z.Zandor() as s, tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        dom = subprocess.run(chromium(profile, "--dump-dom", "http://127.0.0.1:%d/" % s.port),
                             capture_output=True, timeout=120, start_new_session=True).stdout.decode()
        identity = s.request(z.get("/", s.port)).header("server")
        assert "<title>%s</title>" % identity in dom, dom[:500]
        assert "%s version " % identity in dom


def test_allowed_origin_can_call_rpc_and_another_cannot():
    with z.Zandor() as s:
        pages = ping_page(s.port)
        try:
            allowed = open_page("http://127.0.0.1:%d/page.html" % pages.port, pages)
            assert allowed == "OK from the browser", allowed
            refused = open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages)
            assert refused.startswith("BLOCKED"), refused
            assert "rpc > ping" in s.log_text()
        finally:
            pages.close()


def test_a_refused_loopback_page_reads_why():
    # The page server listens on 127.0.0.1 alone: a page opened as localhost
    # may have come from [::1], which another user could have served. The
    # call is refused, and the page reads why in place of "Failed to fetch".
    with z.Zandor() as s:
        pages = ping_page(s.port, READING_PAGE)
        try:
            refused = open_page("http://localhost:%d/page.html" % pages.port, pages)
            expected = ("403 refused origin: http://localhost:%d (nobody listens on [::1]:%d, where the browser may "
                        "have loaded the page; listen on both 127.0.0.1 and [::1], or open it as "
                        "http://127.0.0.1:%d)" % ((pages.port,) * 3))
            assert refused == expected, refused
            # Another site's page reads nothing.
            other = open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages)
            assert other.startswith("BLOCKED"), other
            assert "rpc > ping" not in s.log_text()
        finally:
            pages.close()


def test_a_page_of_another_site_that_leads_to_the_service_gets_a_refusal_the_user_reads():
    # A navigation carries no Origin, but says which page led to it: that
    # page's origin is judged. The user reads why and what to do; the page
    # that led there reads nothing. An address typed is served.
    with z.Zandor() as s:
        target = "http://127.0.0.1:%d/" % s.port
        identity = s.request(z.get("/", s.port)).header("server")
        pages = PageServer(lambda: LEAVING_PAGE % {"target": target})
        try:
            allowed = dom_at_the_end("http://127.0.0.1:%d/page.html" % pages.port)
            assert "<title>%s</title>" % identity in allowed, allowed[:500]
            other = "http://%s:%d" % (OTHER_HOST, pages.port)
            refused = dom_at_the_end(other + "/page.html")
            told = ("refused: a page of %s led here, and that origin may not call the service (not named by "
                    "--allow_origin); type or paste the address to open it" % other)
            assert told in refused, refused[:500]
            assert "<title>%s</title>" % identity in dom_at_the_end(target)
        finally:
            pages.close()


def test_allow_origin_option_admits_a_named_origin():
    pages = ping_page(0)
    try:
        with z.Zandor("--allow_origin", "http://%s:%d" % (OTHER_HOST, pages.port)) as s:
            pages.state["zandor_port"] = s.port
            result = open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages)
            assert result == "OK from the browser", result
    finally:
        pages.close()


if __name__ == "__main__":
    if not CHROMIUM:
        raise SystemExit("chromium is not installed (scripts/install-deps.sh installs it)")
    z.run_tests(globals())
