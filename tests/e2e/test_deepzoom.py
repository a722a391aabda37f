"""Deep Zoom and collections from the running service, of photos imported by
scans: the .cxml and .dzc documents of all items and of the selection, item
descriptors, the tiles of the collection's canvas compared with the items'
own tiles, documents that follow each scan, review and import, and tile
files made to harm their reader."""

import glob
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

CXML = "{http://schemas.microsoft.com/collection/metadata/2009}"
DZ = "{http://schemas.microsoft.com/deepzoom/2008}"
EVIL_NAME = 'a<b&"c\x01.jpg'
PHOTOS = ["gps/DSCN0010.jpg", "gps/DSCN0012.jpg", "gps/DSCN0021.jpg", "gps/DSCN0025.jpg", "gps/DSCN0027.jpg"]
# What JPEG at the tiles' qualities changes, on average per channel.
JPEG_TOLERANCE = 4.0
# What a request or a ping beside a hostile tile file may take on a loaded
# machine: they take milliseconds, where a file read whole held them up
# for one to seven seconds.
STALL = 2.0

_catalog = None


def server():
    return z.shared_server()


def catalog():
    """One catalog of five photos, the last with a name that is no XML."""
    global _catalog
    if _catalog is None:
        photos = [d.corpus("photos/" + p) for p in PHOTOS]
        names = [os.path.basename(p) for p in PHOTOS[:-1]] + [EVIL_NAME]
        _catalog = d.scanned_catalog(server(), photos, names)
    return _catalog


def get(path, status=200):
    response = server().request(z.get(path, server().port))
    assert response.status == status, (path, response.status, response.body[:200])
    return response


def document(path):
    """The body of an XML document, checked well-formed by xmllint."""
    response = get(path)
    assert response.header("content-type") == "text/xml; charset=utf-8", response.headers
    checked = subprocess.run(["xmllint", "--noout", "-"], input=response.body, capture_output=True, timeout=60)
    assert checked.returncode == 0, (path, checked.stderr.decode(errors="replace"))
    return ET.fromstring(response.body)


def cxml_items(path):
    """{id: {facet name: [values]}} of a .cxml."""
    root = document(path)
    items = {}
    for item in root.iter(CXML + "Item"):
        assert item.get("Img") == "#" + item.get("Id")
        facets = {}
        for facet in item.iter(CXML + "Facet"):
            facets[facet.get("Name")] = [v.get("Value") for v in facet]
        items[int(item.get("Id"))] = facets
    return root, items


def test_cxml_of_all_items_and_of_the_selection_name_every_item_with_its_facets():
    catid, _, items = catalog()
    base = "/catalog/%s/_tile/" % catid
    by_id = {item["id"]: item for item in items}
    ids = sorted(by_id)
    c.ok(server(), "set_selection", {"catid": catid, "range": "%d,%d" % (ids[1], ids[4])})
    for word, expected in (("all", ids), ("sel", [ids[1], ids[4]])):
        root, found = cxml_items(base + word + ".cxml")
        assert sorted(found) == expected, (word, found)
        assert root.find(CXML + "Items").get("ImgBase") == base + word + ".dzc"
        for item_id, facets in found.items():
            item = by_id[item_id]
            assert set(facets) == {"FileName", "FolderName", "FileType", "FileSize", "ImageSize", "Dimension",
                                   "CaptureTime"}, facets
            assert facets["FolderName"] == [".../2018/Trip"]
            assert facets["FileType"] == ["image/jpeg"]
            assert facets["Dimension"] == ["%d x %d" % (item["width"], item["height"])]
            expected_name = item["name"].replace("\x01", "")
            assert facets["FileName"] == [expected_name], (facets["FileName"], expected_name)
        categories = [cat.get("Name") for cat in root.iter(CXML + "FacetCategory")]
        assert categories == sorted(categories) and len(categories) == 7, categories
    # The name that holds markup, a quote and a control character.
    evil = [item["id"] for item in items if item["name"] == EVIL_NAME]
    assert len(evil) == 1, items
    _, found = cxml_items(base + "all.cxml")
    assert found[evil[0]]["FileName"] == ['a<b&"c.jpg']


def test_dzc_lists_every_item_with_the_size_of_its_own_pyramid():
    catid, _, items = catalog()
    base = "/catalog/%s/_tile/" % catid
    root = document(base + "all.dzc")
    assert root.tag == DZ + "Collection"
    assert (root.get("MaxLevel"), root.get("TileSize"), root.get("Format")) == ("8", "256", "jpg")
    assert root.get("NextItemId") == str(len(items) + 1)
    listed = root.find(DZ + "Items").findall(DZ + "I")
    assert len(listed) == len(items)
    for number, (entry, item) in enumerate(zip(listed, items)):
        assert entry.get("N") == str(number)
        assert entry.get("Id") == str(item["id"])
        assert entry.get("Source") == "%s%d.dzi" % (base, item["id"])
        size = entry.find(DZ + "Size")
        assert (int(size.get("Width")), int(size.get("Height"))) == (item["width"], item["height"])
        # The item's own descriptor agrees with it and with its tiles.
        image = document(entry.get("Source"))
        assert (image.get("TileSize"), image.get("Overlap"), image.get("Format")) == ("256", "1", "jpg")
        own = image.find(DZ + "Size")
        assert (own.get("Width"), own.get("Height")) == (size.get("Width"), size.get("Height"))


def test_canvas_tiles_show_each_item_at_its_morton_place_and_four_at_half_size_a_level_up():
    catid, _, items = catalog()
    base = "/catalog/%s/_tile/" % catid
    for number, item in enumerate(items):
        column, row = d.morton_place(number)
        canvas = d.ppm_pixels(get("%sall_files/8/%d_%d.jpg" % (base, column, row)).body)
        own = d.ppm_pixels(get("%s%d_files/8/0_0.jpg" % (base, item["id"])).body)
        width, height = d.level_size(item["width"], item["height"], 8)
        assert own[:2] == (width, height), own[:2]
        assert canvas[:2] == (256, 256)
        difference = d.mean_difference(canvas, 0, 0, own, 0, 0, width, height)
        assert difference < JPEG_TOLERANCE, (number, difference)
        assert d.mean_level(canvas, 0, height + 8, 256, 256 - height - 8) < 2, "black below the item"

    canvas = d.ppm_pixels(get(base + "all_files/7/0_0.jpg").body)
    for number, item in enumerate(items[:4]):
        own = d.ppm_pixels(get("%s%d_files/7/0_0.jpg" % (base, item["id"])).body)
        width, height = d.level_size(item["width"], item["height"], 7)
        assert own[:2] == (width, height)
        x, y = (number & 1) * 128, (number >> 1) * 128
        difference = d.mean_difference(canvas, x, y, own, 0, 0, width, height)
        assert difference < JPEG_TOLERANCE, (number, difference)
    # The fifth is in the next tile of that level.
    assert d.mean_level(d.ppm_pixels(get(base + "all_files/7/1_0.jpg").body), 0, 0, 80, 60) > 10


def test_a_selection_change_changes_sel_cxml():
    catid, _, items = catalog()
    base = "/catalog/%s/_tile/" % catid
    ids = [item["id"] for item in items]
    c.ok(server(), "set_selection", {"catid": catid, "range": str(ids[0])})
    assert sorted(cxml_items(base + "sel.cxml")[1]) == ids[:1]
    c.ok(server(), "set_selection", {"catid": catid, "range": "%d-%d" % (ids[2], ids[3])})
    assert sorted(cxml_items(base + "sel.cxml")[1]) == ids[2:4]
    c.ok(server(), "set_selection", {"catid": catid, "range": ""})
    assert cxml_items(base + "sel.cxml")[1] == {}


def dzc_sizes(path):
    """{id: (width, height)} of the items a .dzc lists."""
    sizes = {}
    for entry in document(path).find(DZ + "Items").findall(DZ + "I"):
        size = entry.find(DZ + "Size")
        sizes[int(entry.get("Id"))] = (int(size.get("Width")), int(size.get("Height")))
    return sizes


def test_collections_served_before_a_scan_review_or_import_are_not_served_stale_after_it():
    photos = [d.corpus("photos/gps/" + name) for name in ("DSCN0010.jpg", "DSCN0012.jpg", "DSCN0021.jpg")]
    root, trip = d.trip_folder(server(), photos[:1])
    catid = c.ok(server(), "open_catalog", {"path": os.path.join(root, "catalog")})["catid"]
    base = "/catalog/%s/_tile/" % catid
    first = d.items_of(d.run_workflow(server(), catid, "scan", source=trip))
    assert dzc_sizes(base + "all.dzc") == {first[0]["id"]: (first[0]["width"], first[0]["height"])}

    # A scan that finds a new photo and makes its thumbnail but not its tile
    # file: listed at its source's size, its cell (the second on the canvas)
    # black.
    shutil.copyfile(photos[1], os.path.join(trip, "second.jpg"))
    scanned = d.items_of(d.run_workflow(server(), catid, "scan", source=trip, createTile=False, createThumb=True))
    second = [item for item in scanned if item["name"] == "second.jpg"]
    assert len(second) == 1, scanned
    second = second[0]
    listed = dzc_sizes(base + "all.dzc")
    assert listed == {item["id"]: (item["width"], item["height"]) for item in scanned}, (listed, scanned)
    cell = "%sall_files/8/%d_%d.jpg" % ((base,) + d.morton_place(1))
    assert d.mean_level(d.ppm_pixels(get(cell).body), 0, 0, 64, 48) < 2

    # Importing it makes its tile file: the cell shows it.
    d.run_workflow(server(), catid, "import", range=str(second["id"]))
    own = d.ppm_pixels(get("%s%d_files/8/0_0.jpg" % (base, second["id"])).body)
    width, height = d.level_size(second["width"], second["height"], 8)
    difference = d.mean_difference(d.ppm_pixels(get(cell).body), 0, 0, own, 0, 0, width, height)
    assert difference < JPEG_TOLERANCE, difference

    # A review of one more file adds it to the documents.
    third = os.path.join(root, "third.jpg")
    shutil.copyfile(photos[2], third)
    reviewed = d.items_of(d.run_workflow(server(), catid, "review", source=third))
    assert len(reviewed) == 1, reviewed
    assert set(dzc_sizes(base + "all.dzc")) == {first[0]["id"], second["id"], reviewed[0]["id"]}
    _, found = cxml_items(base + "all.cxml")
    assert found[reviewed[0]["id"]]["FileName"] == ["third.jpg"]


def test_composed_canvas_tiles_change_after_a_scan_adds_items():
    photos = [d.corpus("photos/gps/" + name) for name in ("DSCN0010.jpg", "DSCN0012.jpg")]
    root, trip = d.trip_folder(server(), photos[:1])
    catid = c.ok(server(), "open_catalog", {"path": os.path.join(root, "catalog")})["catid"]
    base = "/catalog/%s/_tile/" % catid
    d.run_workflow(server(), catid, "scan", source=trip)
    paths = [base + "all_files/0/0_0.jpg", base + "all_files/7/0_0.jpg"]
    before = [get(path).body for path in paths]
    assert [get(path).body for path in paths] == before, "a kept tile is the same"
    assert d.mean_level(d.ppm_pixels(before[1]), 128, 0, 64, 48) < 2, "no second item yet"

    shutil.copyfile(photos[1], os.path.join(trip, "second.jpg"))
    items = d.items_of(d.run_workflow(server(), catid, "scan", source=trip))
    assert len(items) == 2, items
    after = [get(path).body for path in paths]
    assert after[0] != before[0] and after[1] != before[1]
    # The second item, at its own level 7, fills the top right quarter.
    own = d.ppm_pixels(get("%s%d_files/7/0_0.jpg" % (base, items[1]["id"])).body)
    width, height = d.level_size(items[1]["width"], items[1]["height"], 7)
    difference = d.mean_difference(d.ppm_pixels(after[1]), 128, 0, own, 0, 0, width, height)
    assert difference < JPEG_TOLERANCE, difference


def test_tiles_outside_the_pyramid_and_bad_paths():
    catid, _, items = catalog()
    base = "/catalog/%s/_tile/" % catid
    first = "%d_files/" % items[0]["id"]
    for path, status in ((first + "40/0_0.jpg", 404), (first + "0/0_0.jpg", 200), (first + "10/9_0.jpg", 404),
                         ("all_files/9/0_0.jpg", 404), ("foo.cxml", 404), ("99.dzi", 404)):
        get(base + path, status)


def served_as_on_disk(base, path, size, tile_size):
    """The item's descriptor and every tile answer what the tile file at
    path now holds."""
    image = document(base + ".dzi")
    assert (image.get("TileSize"), image.get("Overlap")) == (str(tile_size[0]), str(tile_size[1])), image.attrib
    own = image.find(DZ + "Size")
    assert (int(own.get("Width")), int(own.get("Height"))) == size
    with zipfile.ZipFile(path) as tiles:
        names = [name for name in tiles.namelist() if name.endswith(".jpg")]
        assert names
        for name in names:
            assert get(base + "_files/" + name).body == tiles.read(name), name


def test_a_tile_file_replaced_or_deleted_under_the_server_is_never_served_stale():
    photos = [d.corpus("photos/gps/" + name) for name in ("DSCN0010.jpg", "DSCN0012.jpg")]
    root, trip = d.trip_folder(server(), photos)
    folder = os.path.join(root, "catalog")
    catid = c.ok(server(), "open_catalog", {"path": folder})["catid"]
    items = {item["name"]: item for item in d.items_of(d.run_workflow(server(), catid, "scan", source=trip))}
    first, second = items["DSCN0010.jpg"], items["DSCN0012.jpg"]
    base = "/catalog/%s/_tile/%d" % (catid, first["id"])
    other = "/catalog/%s/_tile/%d" % (catid, second["id"])
    tiles = glob.glob(os.path.join(folder, "**", "*.tfz"), recursive=True)
    assert len(tiles) == 2, tiles
    top = get(base + "_files/9/0_0.jpg").body
    path = [p for p in tiles if zipfile.ZipFile(p).read("9/0_0.jpg") == top]
    assert len(path) == 1, tiles
    path = path[0]
    served_as_on_disk(base, path, (640, 480), (256, 1))
    served_as_on_disk(other, [p for p in tiles if p != path][0], (640, 480), (256, 1))

    # A rescan of a changed source writes the tile file anew and renames it
    # into place.
    source = os.path.join(trip, "DSCN0010.jpg")
    shutil.copyfile(d.corpus("photos/orientation/landscape_1.jpg"), source)
    later = os.stat(path).st_mtime + 5
    os.utime(source, (later, later))
    inode = os.stat(path).st_ino
    d.run_workflow(server(), catid, "scan", source=trip)
    assert os.stat(path).st_ino != inode
    served_as_on_disk(base, path, (600, 450), (256, 1))

    # Another file of other tile settings renamed over it.
    with zipfile.ZipFile(path) as earlier:
        tile = earlier.read("0/0_0.jpg")
    swap = path + ".swap"
    with zipfile.ZipFile(swap, "w", zipfile.ZIP_STORED) as z:
        z.writestr("mimetype", "application/x-tilefile+zip")
        z.writestr("metadata.json", '{"tileFile":{"version":"1.0","imageWidth":900,"imageHeight":20,'
                                    '"format":"image/jpeg","tileSize":512,"tileOverlap":2,"levels":11}}')
        z.writestr("0/0_0.jpg", tile[::-1])
        z.writestr("10/1_0.jpg", tile)
    os.replace(swap, path)
    served_as_on_disk(base, path, (900, 20), (512, 2))

    # Cut short in place, then deleted by the user.
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 30)
    get(base + ".dzi", 500)
    get(base + "_files/0/0_0.jpg", 500)
    os.remove(path)
    get(base + ".dzi", 404)
    get(base + "_files/0/0_0.jpg", 404)

    # A review makes it again, and the item's removal leaves nothing to serve.
    d.run_workflow(server(), catid, "review", source=source)
    served_as_on_disk(base, path, (600, 450), (256, 1))
    c.ok(server(), "remove_items", {"catid": catid, "range": str(first["id"]), "deleteFiles": True})
    get(base + ".dzi", 404)
    get(base + "_files/0/0_0.jpg", 404)

    # Dropping the catalog leaves nothing of the other item either.
    c.ok(server(), "drop_catalog", {"catid": catid})
    assert not glob.glob(os.path.join(folder, "**", "*.tfz"), recursive=True)
    get(other + ".dzi", 404)
    get(other + "_files/0/0_0.jpg", 404)


def test_large_answers_reach_the_client_whole_however_they_are_sent():
    """A tile stored in the tile file (read and checked on its first answer,
    sent from the file after), a compressed one (inflated a piece at a
    time), the item's source file (sent from the file), a collection
    document (sent from the one kept), their HEADs, all asked at once on one
    kept connection: each answer has the bytes of what it sends."""
    catid, item, path = d.one_tiled_photo(server())
    with zipfile.ZipFile(path) as earlier:
        description = earlier.read("metadata.json")
    stored_tile, deflated_tile = os.urandom(200000), bytes(range(256)) * 800
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = deflater.compress(deflated_tile) + deflater.flush()
    with open(path + ".swap", "wb") as f:
        f.write(d.raw_zip([d.stored("mimetype", b"application/x-tilefile+zip"), d.stored("metadata.json", description),
                           d.stored("9/0_0.jpg", stored_tile),
                           ("9/1_0.jpg", packed, 8, len(deflated_tile), zlib.crc32(deflated_tile))]))
    os.replace(path + ".swap", path)
    base = "/catalog/%s/_tile/" % catid
    tiles = base + "%d_files/9/" % item["id"]
    with open(d.corpus("photos/gps/DSCN0010.jpg"), "rb") as f:
        source = f.read()
    assert len(source) > 65536
    cxml = get(base + "all.cxml").body
    asked = [("GET", tiles + "0_0.jpg", stored_tile), ("GET", tiles + "0_0.jpg", stored_tile),
             ("HEAD", tiles + "0_0.jpg", stored_tile), ("GET", tiles + "1_0.jpg", deflated_tile),
             ("HEAD", tiles + "1_0.jpg", deflated_tile), ("GET", "/catalog/%s/source/%d.jpg" % (catid, item["id"]), source),
             ("HEAD", "/catalog/%s/source/%d.jpg" % (catid, item["id"]), source), ("GET", base + "all.cxml", cxml),
             ("GET", tiles + "0_0.jpg", stored_tile)]
    with server().connect() as s:
        s.sendall(b"".join(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, url)).encode()
                           for method, url, _ in asked))
        reader = z.Reader(s)
        for method, url, content in asked:
            response = reader.response(body=method == "GET")
            assert response.status == 200, (method, url, response)
            assert int(response.header("content-length")) == len(content), (method, url, response.headers)
            if method == "GET":
                assert response.body == content, (url, len(response.body), len(content))


def test_tile_files_that_set_their_own_bounds_are_refused_at_once_while_other_connections_go_on():
    catid, item, path = d.one_tiled_photo(server())
    good = path + ".good"
    shutil.copyfile(path, good)
    asked = d.refused_tile_file_requests(catid, item["id"])
    for name, answers, watch in d.hostile_tile_file_rounds(server(), path, [url for url, _ in asked]):
        assert [(url, status) for url, status, _ in answers] == asked + asked, (name, answers)
        # make bench prints the figures beside their bars.
        slowest = max(answers, key=lambda answer: answer[2])
        assert slowest[2] < STALL, (name, slowest)
        assert not watch.failed_pings, (name, watch.failed_pings)
        assert watch.slowest_ping < STALL, (name, watch.slowest_ping)
        assert watch.most_above_idle < 256 << 20, (name, watch.most_above_idle)
    sizes = dzc_sizes("/catalog/%s/_tile/all.dzc" % catid)
    assert sizes == {item["id"]: (item["width"], item["height"])}, sizes

    # The good file renamed back is a change: served again.
    os.replace(good, path)
    served_as_on_disk("/catalog/%s/_tile/%d" % (catid, item["id"]), path, (item["width"], item["height"]), (256, 1))


if __name__ == "__main__":
    z.main(globals())
