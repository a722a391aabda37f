"""get_app_profile with another program writing the shared block, as a profile writer would.
Each server here has a profile name of its own: a service running on this
machine never sees these blocks."""

import fcntl
import json
import os
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402


def lock_path(server):
    return os.path.join(server.runtime, server.profile + ".mutex")


def write_block(server, text):
    """Writes the text and a zero byte under the block's lock."""
    with open(lock_path(server), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(z.profile_block_path(server.profile), "r+b") as block:
                block.write(text + b"\0")
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def test_profile_merges_what_other_programs_publish():
    with z.Zandor() as s:
        assert s.call("get_app_profile")["result"] == {}
        block = z.profile_block_path(s.profile)
        assert os.stat(block).st_mode & 0o777 == 0o600
        with open(block, "rb") as f:
            assert f.read(11) == b"{}" + b"\0" * 9, "the first program publishes an empty object"

        write_block(s, json.dumps({"theme": "secret-dark", "panel": {"width": 300}}).encode())
        assert s.call("get_app_profile")["result"] == {"theme": "secret-dark", "panel": {"width": 300}}

        write_block(s, b'{"panel":{"height":200}}')
        assert s.call("get_app_profile")["result"] == {"theme": "secret-dark",
                                                       "panel": {"width": 300, "height": 200}}

        # one program writing bad text breaks nothing for the others
        for bad in (b'{"theme":"\xc3\x28"}', b"not json", b"[1,2]"):
            write_block(s, bad)
            reply = s.call("get_app_profile")
            assert reply["result"] == {"theme": "secret-dark", "panel": {"width": 300, "height": 200}}, reply
        assert "secret-dark" not in s.log_text(), "the profile's content never reaches the log"
        assert "theme:[11 bytes]" in s.log_text()


def test_a_program_holding_the_lock_stops_neither_start_up_nor_shutdown():
    profile = z.own_profile_name()
    with tempfile.TemporaryDirectory(prefix="zandor-e2e-lock-") as runtime:
        with open(os.path.join(runtime, profile + ".mutex"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with z.Zandor(runtime=runtime, env={"ZANDOR_PROFILE_NAME": profile}) as s:
                assert s.call("get_app_profile")["result"] == {}
                s.signal(signal.SIGINT)
                assert s.wait() == 0


if __name__ == "__main__":
    z.run_tests(globals())
