"""get_app_profile with another program writing the shared block, as a profile writer would."""

import base64
import fcntl
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

PREFIX = "tolvan_qel_profile_"
NAME = PREFIX + base64.urlsafe_b64encode(hashlib.sha1(PREFIX.encode("utf-16-le")).digest()).rstrip(b"=").decode()
BLOCK = "/dev/shm/%s.data" % NAME


def write_block(runtime, text):
    """Writes the text and a zero byte under the block's lock."""
    with open(os.path.join(runtime, NAME + ".mutex"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(BLOCK, "r+b") as block:
                block.write(text + b"\0")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def test_profile_merges_what_other_programs_publish():
    saved = None
    if os.path.exists(BLOCK):
        with open(BLOCK, "rb") as f:
            saved = f.read()
    try:
        if saved is not None:
            with open(BLOCK, "r+b") as f:
                f.write(b"\0" * len(saved))  # an empty block, as on a fresh machine
        with z.Zandor() as s:
            assert s.call("get_app_profile")["result"] == {}
            with open(BLOCK, "rb") as f:
                assert f.read(11) == b"{}" + b"\0" * 9, "the first program publishes an empty object"

            write_block(s.runtime, json.dumps({"theme": "secret-dark", "panel": {"width": 300}}).encode())
            assert s.call("get_app_profile")["result"] == {"theme": "secret-dark", "panel": {"width": 300}}

            write_block(s.runtime, b'{"panel":{"height":200}}')
            assert s.call("get_app_profile")["result"] == {"theme": "secret-dark",
                                                           "panel": {"width": 300, "height": 200}}

            # one program writing bad text breaks nothing for the others
            for bad in (b'{"theme":"\xc3\x28"}', b"not json", b"[1,2]"):
                write_block(s.runtime, bad)
                reply = s.call("get_app_profile")
                assert reply["result"] == {"theme": "secret-dark", "panel": {"width": 300, "height": 200}}, reply
            assert "secret-dark" not in s.log_text(), "the profile's content never reaches the log"
            assert "theme:[11 bytes]" in s.log_text()
    finally:
        if saved is None:
            if os.path.exists(BLOCK):
                os.unlink(BLOCK)
        else:
            with open(BLOCK, "r+b") as f:
                f.write(saved)


if __name__ == "__main__":
    z.run_tests(globals())
