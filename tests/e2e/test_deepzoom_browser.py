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
from browser_e2e import CHROMIUM, OTHER_HOST, PageServer, open_page  # noqa: E402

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


# One tile as two <img> elements, without and with crossorigin.
TILE_PAGE = """<!DOCTYPE html>
<html><body><script>
var results = {}, left = 2;
function done(name, loaded) {
  results[name] = loaded;
  if (--left == 0) fetch("/report?result=" + encodeURIComponent(JSON.stringify(results)));
}
[["plain", ""], ["anonymous", "anonymous"]].forEach(function (kind) {
  var image = new Image();
  if (kind[1]) image.crossOrigin = kind[1];
  image.onload = function () { done(kind[0], image.naturalWidth > 0); };
  image.onerror = function () { done(kind[0], false); };
  image.src = "%(tile)s";
});
</script></body></html>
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
        pages = PageServer(lambda: TILE_PAGE % {"tile": tile})
        try:
            got = {host: json.loads(open_page("http://%s:%d/page.html" % (host, pages.port), pages))
                   for host in ("127.0.0.1", OTHER_HOST, "localhost")}
        finally:
            pages.close()
        assert got == {"127.0.0.1": {"plain": True, "anonymous": True},
                       OTHER_HOST: {"plain": False, "anonymous": False},
                       "localhost": {"plain": False, "anonymous": False}}, got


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
