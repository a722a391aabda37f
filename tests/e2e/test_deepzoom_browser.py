"""A Deep Zoom viewer (OpenSeadragon, from the npm registry) in headless
Chromium opens an item's .dzi from the service, zooms to the deepest level
and loads its tiles. The page comes from another loopback origin, so the
service's cross-origin answers carry the descriptor and every tile."""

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
  id: "viewer", tileSources: "%(dzi)s", crossOriginPolicy: "Anonymous", drawer: "canvas",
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
        pages = PageServer(lambda: PAGE % {"dzi": dzi}, static=files)
        try:
            result = json.loads(open_page("http://127.0.0.1:%d/page.html" % pages.port, pages, "--window-size=800,600",
                                          deadline=120))
            assert result["opened"], result
            assert (result["width"], result["height"]) == (item["width"], item["height"]), result
            assert result["deepest"] == (max(item["width"], item["height"]) - 1).bit_length(), result
            assert result["maxLevel"] == result["deepest"], result
            assert result["loaded"] > 0 and result["failed"] == 0, result
            log = s.log_text()
            assert "/_tile/%d_files/%d/" % (item["id"], result["deepest"]) in log

            # A page from an origin that the service does not allow gets nothing.
            refused = json.loads(open_page("http://%s:%d/page.html" % (OTHER_HOST, pages.port), pages,
                                           deadline=120))
            assert not refused["opened"], refused
        finally:
            pages.close()


if __name__ == "__main__":
    if not CHROMIUM:
        raise SystemExit("chromium is not installed (scripts/install-deps.sh installs it)")
    z.run_tests(globals())
