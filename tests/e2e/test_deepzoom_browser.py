"""A Deep Zoom viewer (OpenSeadragon, from the npm registry) in headless
Chromium opens an item's .dzi from the service, zooms to the deepest level
and loads its tiles, and a page loads a collection as a Pivot viewer does.
The pages come from another loopback origin: the service's cross-origin
answers carry the descriptors, and the tiles load as <img> elements with
and without crossorigin, which the service judges by the page that the
browser names. A refused page loads nothing."""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402
from browser_e2e import CHROMIUM, OTHER_HOST, PageServer, dom_at_the_end, open_page  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER_SOURCE = os.path.join(HERE, "viewer")
VIEWER_DIR = os.environ.get("ZANDOR_VIEWER_DIR") or os.path.join(HERE, "viewer")

PAGE = """<!DOCTYPE html>
<html><head><script src="/static/openseadragon.min.js"></script></head>
<body style="margin:0"><div id="viewer" style="width:800px;height:600px"></div><script>
var loaded = 0, failed = 0, maxLevel = -1, reported = false;
function report(result) {
  if (reported) return;
  reported = true;
  fetch("/report?result=" + encodeURIComponent(JSON.stringify(result)));
}
var viewer = OpenSeadragon({
  id: "viewer", tileSources: "%(dzi)s", crossOriginPolicy: %(policy)s, drawer: "canvas",
  showNavigationControl: false, animationTime: 0, blendTime: 0, maxZoomPixelRatio: 4
});
viewer.addHandler("tile-loaded", function (e) { loaded++; maxLevel = Math.max(maxLevel, e.tile.level); });
viewer.addHandler("tile-load-failed", function () { failed++; });
viewer.addHandler("open-failed", function (e) { report({opened: false, message: String(e.message)}); });
viewer.addHandler("open", function () {
  var image = viewer.world.getItemAt(0);
  var deepest = image.source.maxLevel;
  // Two screen pixels per image pixel: only the deepest level is sharp enough.
  viewer.viewport.zoomTo(viewer.viewport.imageToViewportZoom(2), null, true);
  var started = Date.now();
  (function wait() {
    if ((image.getFullyLoaded() && maxLevel >= deepest) || Date.now() - started > 60000)
      report({opened: true, loaded: loaded, failed: failed, maxLevel: maxLevel, deepest: deepest,
              width: image.source.width, height: image.source.height});
    else
      setTimeout(wait, 100);
  })();
});
</script></body></html>
"""


# <img> elements, each [name, url, crossorigin or ""], reporting which loaded.
IMAGES_PAGE = """<!DOCTYPE html>
<html><head>%(head)s</head><body><script>
var images = %(images)s, results = {}, left = images.length;
function done(name, loaded) {
  results[name] = loaded;
  if (--left == 0) fetch("/report?result=" + encodeURIComponent(JSON.stringify(results)));
}
images.forEach(function (kind) {
  var image = new Image();
  if (kind[2]) image.crossOrigin = kind[2];
  image.onload = function () { done(kind[0], image.naturalWidth > 0); };
  image.onerror = function () { done(kind[0], false); };
  image.src = kind[1];
});
</script></body></html>
"""


def images_page(images, head=""):
    return IMAGES_PAGE % {"head": head, "images": json.dumps(images)}


def plain_and_anonymous(url):
    return [["plain", url, ""], ["anonymous", url, "anonymous"]]


# A link of the page followed at once, as the user would click it.
LINK_PAGE = """<!DOCTYPE html>
<html><body><a id="link" rel="%(rel)s" href="%(target)s">the service</a>
<script>document.getElementById("link").click();</script></body></html>
"""

# A collection as a Pivot viewer loads it: the .cxml, the .dzc that it
# names and each item's .dzi by fetch, then the canvas's tiles of every
# level and each item's tiles of its top and deepest levels as images,
# without and with crossorigin.
COLLECTION_PAGE = """<!DOCTYPE html>
<html><body><script>
var asked = 0, loaded = 0, failed = [], listed = false;
function report(result) { fetch("/report?result=" + encodeURIComponent(JSON.stringify(result))); }
function settled() { if (listed && loaded + failed.length == asked) report({asked: asked, loaded: loaded, failed: failed}); }
function image(url) {
  ["", "anonymous"].forEach(function (cross) {
    asked++;
    var img = new Image();
    if (cross) img.crossOrigin = cross;
    img.onload = function () { loaded++; settled(); };
    img.onerror = function () { failed.push(url + (cross ? " (crossorigin)" : "")); settled(); };
    img.src = url;
  });
}
function xml(url) {
  return fetch(url).then(function (r) {
    if (!r.ok) throw new Error(url + ": " + r.status);
    return r.text();
  }).then(function (text) { return new DOMParser().parseFromString(text, "text/xml"); });
}
var cxml = "%(cxml)s";
xml(cxml).then(function (collection) {
  var dzc = new URL(collection.getElementsByTagName("Items")[0].getAttribute("ImgBase"), cxml).href;
  return xml(dzc).then(function (canvas) {
    var files = dzc.replace(/\.dzc$/, "_files/");
    for (var level = 0; level <= +canvas.documentElement.getAttribute("MaxLevel"); level++)
      image(files + level + "/0_0.jpg");
    return Promise.all(Array.from(canvas.getElementsByTagName("I")).map(function (item) {
      var dzi = new URL(item.getAttribute("Source"), dzc).href;
      return xml(dzi).then(function (descriptor) {
        var size = descriptor.getElementsByTagName("Size")[0];
        var deepest = Math.ceil(Math.log2(Math.max(+size.getAttribute("Width"), +size.getAttribute("Height"))));
        [0, deepest].forEach(function (level) { image(dzi.replace(/\.dzi$/, "_files/") + level + "/0_0.jpg"); });
      });
    }));
  });
}).then(function () { listed = true; settled(); }, function (e) { report({error: String(e)}); });
</script></body></html>
"""


def viewer_files():
    """The folder of OpenSeadragon's built files, installed from the lock file."""
    target = os.path.join(VIEWER_DIR, "node_modules", "openseadragon", "build", "openseadragon")
    lock = os.path.join(VIEWER_SOURCE, "package-lock.json")
    installed_lock = os.path.join(VIEWER_DIR, "package-lock.json")
    current = os.path.isfile(os.path.join(target, "openseadragon.min.js")) and os.path.isfile(installed_lock) and \
        open(lock, "rb").read() == open(installed_lock, "rb").read()
    if not current:
        os.makedirs(VIEWER_DIR, exist_ok=True)
        if os.path.realpath(VIEWER_DIR) != os.path.realpath(VIEWER_SOURCE):
            for name in ("package.json", "package-lock.json"):
                shutil.copyfile(os.path.join(VIEWER_SOURCE, name), os.path.join(VIEWER_DIR, name))
        done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=VIEWER_DIR,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
    return target


def test_viewer_from_another_origin_loads_an_item_down_to_its_deepest_level():
    files = viewer_files()
    with z.Zandor() as s:
        catid, _, items = d.scanned_catalog(s, [d.corpus("photos/camera/canon_hdr_YES.jpg")])
        item = items[0]
        dzi = "http://127.0.0.1:%d/catalog/%s/_tile/%d.dzi" % (s.port, catid, item["id"])
        state = {"policy": '"Anonymous"'}
        pages = PageServer(lambda: PAGE % {"dzi": dzi, "policy": state["policy"]}, static=files)
        try:
            # The tiles as images without crossorigin too, as the viewer
            # loads them unless told otherwise.
            for policy in ('"Anonymous"', "false"):
                state["policy"] = policy
                result = json.loads(open_page("http://127.0.0.1:%d/page.html" % pages.port, pages,
                                              "--window-size=800,600", deadline=120))
                assert result["opened"], (policy, result)
                assert (result["width"], result["height"]) == (item["width"], item["height"]), result
                assert result["deepest"] == (max(item["width"], item["height"]) - 1).bit_length(), result
                assert result["maxLevel"] == result["deepest"], (policy, result)
                assert result["loaded"] > 0 and result["failed"] == 0, (policy, result)
            log = s.log_text()
            assert "/_tile/%d_files/%d/" % (item["id"], result["deepest"]) in log

            # A page from an origin that the service does not allow gets nothing.
            refused = json.loads(open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages,
                                           deadline=120))
            assert not refused["opened"], refused
        finally:
            pages.close()


def test_a_tile_loads_as_an_image_only_in_a_page_that_may_call():
    # An <img> sends no Origin. The page of another site, or of a loopback
    # origin that another user may have served (localhost, where the page's
    # server holds 127.0.0.1 alone), must not tell which tiles exist.
    with z.Zandor() as s:
        catid, _, items = d.scanned_catalog(s, [d.corpus("photos/camera/canon_hdr_YES.jpg")])
        tile = "http://127.0.0.1:%d/catalog/%s/_tile/%d_files/0/0_0.jpg" % (s.port, catid, items[0]["id"])
        pages = PageServer(lambda: images_page(plain_and_anonymous(tile)))
        try:
            got = {host: json.loads(open_page("http://%s:%d/page.html" % (host, pages.port), pages))
                   for host in ("127.0.0.1", OTHER_HOST, "localhost")}
        finally:
            pages.close()
        assert got == {"127.0.0.1": {"plain": True, "anonymous": True},
                       OTHER_HOST: {"plain": False, "anonymous": False},
                       "localhost": {"plain": False, "anonymous": False}}, got


def test_a_refused_page_cannot_tell_items_through_a_mapped_address():
    # A browser sends no Fetch Metadata to http://[::ffff:7f00:1]:P, which it
    # does not deem trustworthy, but it reaches the service all the same. A
    # page of another site gets the same there for an item and a missing one.
    with z.Zandor() as s:
        catid, _, items = d.scanned_catalog(s, [d.corpus("photos/camera/canon_hdr_YES.jpg")], createThumb=True)
        images = []
        for host in ("[::ffff:7f00:1]", "127.0.0.1"):
            for name, item in (("item", items[0]["id"]), ("missing", items[0]["id"] + 1000)):
                base = "http://%s:%d/catalog/%s" % (host, s.port, catid)
                images += [["%s thumbnail of the %s" % (host, name), "%s/thumbnail/%d.jpg" % (base, item), ""],
                           ["%s tile of the %s" % (host, name), "%s/_tile/%d_files/0/0_0.jpg" % (base, item), ""]]
        pages = PageServer(lambda: images_page(images))
        try:
            got = {host: json.loads(open_page("http://%s:%d/page.html" % (host, pages.port), pages))
                   for host in (OTHER_HOST, "127.0.0.1")}
        finally:
            pages.close()
        # An allowed page loads the item at the address that browsers judge.
        loaded = {name: name.startswith("127.0.0.1") and name.endswith("item") for name, _, _ in images}
        assert got == {OTHER_HOST: dict.fromkeys(loaded, False), "127.0.0.1": loaded}, got
        assert "refused host: [::ffff:7f00:1]:%d (a loopback address written as" % s.port in s.log_text()


def test_a_refused_page_cannot_tell_items_through_a_wildcard_address():
    # With the service listening on every address, http://0.0.0.0:P and
    # http://[::]:P reach it too, and a browser sends no Fetch Metadata
    # there. A page of another site that sends no Referer either gets the
    # same for an item and a missing one.
    for address, host in (("0.0.0.0", "0.0.0.0"), ("::", "[::]")):
        with z.Zandor("--address", address) as s:
            catid, _, items = d.scanned_catalog(s, [d.corpus("photos/camera/canon_hdr_YES.jpg")], createThumb=True)
            images = []
            for name, item in (("item", items[0]["id"]), ("missing", items[0]["id"] + 1000)):
                base = "http://%s:%d/catalog/%s" % (host, s.port, catid)
                images += [["thumbnail of the " + name, "%s/thumbnail/%d.jpg" % (base, item), ""],
                           ["tile of the " + name, "%s/_tile/%d_files/0/0_0.jpg" % (base, item), ""]]
            pages = PageServer(lambda: images_page(images, '<meta name="referrer" content="no-referrer">'))
            try:
                got = json.loads(open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages))
            finally:
                pages.close()
            assert got == {name: False for name, _, _ in images}, (address, got)
            assert "refused host: %s:%d (the address that a server listens on" % (host, s.port) in s.log_text()


def test_a_page_that_sends_no_referer_is_told_what_to_do():
    # A developer's own page with Referrer-Policy same-origin (a common
    # default of frameworks) or no-referrer sends no Referer to the service:
    # its images stay refused, as those of another user's loopback page,
    # which is same-site too, and load with crossorigin. A noreferrer link
    # gets a line for the user; standard error says what to do, once.
    with z.Zandor() as s:
        catid, _, items = d.scanned_catalog(s, [d.corpus("photos/camera/canon_hdr_YES.jpg")], createThumb=True)
        thumbnail = "http://127.0.0.1:%d/catalog/%s/thumbnail/%d.jpg" % (s.port, catid, items[0]["id"])
        state = {"page": ""}
        pages = PageServer(lambda: state["page"])
        try:
            got = {}
            for policy in ("same-origin", "no-referrer"):
                state["page"] = images_page(plain_and_anonymous(thumbnail),
                                            '<meta name="referrer" content="%s">' % policy)
                got[policy] = json.loads(open_page("http://127.0.0.1:%d/page.html" % pages.port, pages))
            state["page"] = LINK_PAGE % {"rel": "noreferrer", "target": "http://127.0.0.1:%d/" % s.port}
            told = dom_at_the_end("http://127.0.0.1:%d/page.html" % pages.port)
            state["page"] = LINK_PAGE % {"rel": "noopener", "target": "http://127.0.0.1:%d/" % s.port}
            followed = dom_at_the_end("http://127.0.0.1:%d/page.html" % pages.port)
        finally:
            pages.close()
        s.signal(2)
        assert s.wait() == 0
        stderr = s.stderr_text()
    assert got == dict.fromkeys(("same-origin", "no-referrer"), {"plain": False, "anonymous": True}), got
    assert ("refused: a page on this machine led here and did not say which (a noreferrer link, or a page that "
            "sends no Referer); if the page is yours, make its links noopener without noreferrer, or have it send "
            "its origin (Referrer-Policy: strict-origin-when-cross-origin, not no-referrer or same-origin); type or "
            "paste the address to open it") in told, told[:1000]
    assert "version " in followed and "refused" not in followed, followed[:1000]
    lines = [line for line in stderr.splitlines() if line.startswith("refused loads")]
    assert lines == ["refused loads of a page on this machine that sends no Referer (Sec-Fetch-Site same-site, "
                     "without Origin): the page cannot be judged, and the browser shows ERR_BLOCKED_BY_ORB for its "
                     "images; if the page is yours, give its images crossorigin (OpenSeadragon: crossOriginPolicy: "
                     "'Anonymous'), make its links noopener without noreferrer, or have it send its origin "
                     "(Referrer-Policy: strict-origin-when-cross-origin, not no-referrer or same-origin)"], lines


def test_a_collection_loads_every_tile_as_a_pivot_viewer_asks():
    with z.Zandor() as s:
        photos = [d.corpus("photos/camera/canon_hdr_YES.jpg"), d.corpus("photos/camera/Canon_40D.jpg")]
        catid, _, items = d.scanned_catalog(s, photos)
        cxml = "http://127.0.0.1:%d/catalog/%s/_tile/all.cxml" % (s.port, catid)
        pages = PageServer(lambda: COLLECTION_PAGE % {"cxml": cxml})
        try:
            result = json.loads(open_page("http://127.0.0.1:%d/page.html" % pages.port, pages, deadline=120))
            # The canvas's 9 levels and each item's 2, each twice.
            assert result == {"asked": 2 * (9 + 2 * len(items)), "loaded": 2 * (9 + 2 * len(items)),
                              "failed": []}, result
            refused = json.loads(open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages))
            assert "error" in refused, refused
        finally:
            pages.close()


if __name__ == "__main__":
    if not CHROMIUM:
        raise SystemExit("chromium is not installed (scripts/install-deps.sh installs it)")
    z.run_tests(globals())
