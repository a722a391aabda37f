"""Shared helpers of the portable-device tests: zandor built with the
in-memory devices, scripted through a JSON file that it reads again at every
device listing."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

FAKE_BIN = os.environ.get("ZANDOR_FAKE_DEVICES_BIN", "")
JPEG = 0x3801


class Devices:
    """The device list of one fake-device zandor."""

    def __init__(self, path):
        self.path = path
        self.devices = []

    def add(self, device):
        self.devices.append(device)
        self.write()
        return device

    def remove(self, device_id):
        self.devices = [d for d in self.devices if d["id"] != device_id]
        self.write()

    def write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"devices": self.devices}, f)
        os.replace(tmp, self.path)


def start(*args):
    """A zandor over fake devices, and the device list that scripts them."""
    if not FAKE_BIN or not os.access(FAKE_BIN, os.X_OK):
        raise SystemExit("ZANDOR_FAKE_DEVICES_BIN must name the fake-device zandor")
    import tempfile
    folder = tempfile.mkdtemp(prefix="zandor-devices-")
    devices = Devices(os.path.join(folder, "devices.json"))
    devices.write()
    server = z.Zandor(*args, binary=FAKE_BIN, env={"ZANDOR_FAKE_DEVICES": devices.path})
    return server, devices


def device(device_id, name, objects, **extra):
    d = {"id": device_id, "name": name, "description": name + " description", "manufacturer": "Maker",
         "objects": objects}
    d.update(extra)
    return d


def storage(object_id, name="Internal storage"):
    return {"id": object_id, "type": "storage", "name": name}


def folder(object_id, parent, name, **extra):
    o = {"id": object_id, "parent": parent, "type": "folder", "name": name}
    o.update(extra)
    return o


def photo(object_id, parent, name, path, **extra):
    o = {"id": object_id, "parent": parent, "type": "file", "name": name, "format": JPEG, "file": path,
         "created": "20150601T120000", "modified": "20150601T120000"}
    o.update(extra)
    return o


def rpc_error(server, method, params=None):
    """The error object of a call that must fail."""
    answer = server.call(method, params)
    assert "error" in answer, answer
    return answer["error"]
