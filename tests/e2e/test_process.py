"""Start-up, exit codes, signals, the control socket and shutdown of the real zandor."""

import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402


def run_once(*args, env=None):
    """Runs zandor to its end, with a runtime folder and profile of its own
    unless env names them; (exit code, stdout, stderr)."""
    z.require_binary()
    profile = z.own_profile_name()
    with tempfile.TemporaryDirectory(prefix="zandor-e2e-once-") as runtime:
        environment = dict(os.environ, XDG_RUNTIME_DIR=runtime, ZANDOR_PROFILE_NAME=profile)
        environment.update(env or {})
        try:
            done = subprocess.run([z.ZANDOR_BIN] + list(args), capture_output=True, timeout=120, env=environment)
        finally:
            z.remove_profile_block(profile)
    return done.returncode & 0xFF, done.stdout.decode(), done.stderr.decode()


def test_signals_stop_in_order_with_the_console_event_codes():
    for number, code in ((signal.SIGINT, 0), (signal.SIGQUIT, 1), (signal.SIGHUP, 2), (signal.SIGTERM, 6)):
        with z.Zandor() as server:
            assert server.call("ping")["result"]["version"]
            server.signal(number)
            assert server.wait() == code, (number, code)
            log = server.log_text()
            assert "exit event:console_exit" in log, log
            assert "shutdown requested" in log
            assert log.rstrip().endswith("terminate"), log[-300:]
            assert not os.path.exists(server.socket_path())


def test_shutdown_answers_then_ends_the_process():
    with z.Zandor() as server:
        started = time.monotonic()
        reply = server.call("shutdown", id="s")
        assert reply == {"jsonrpc": "2.0", "result": {"shutdown": True}, "id": "s"}, reply
        assert server.wait(30) == 0
        assert time.monotonic() - started >= 0.9
        log = server.log_text()
        assert "close catalogs" in log and "close databases" in log
        assert "exit event:cmd_shutdown" in log


def test_control_socket_answers_port_and_close_from_another_process():
    with z.Zandor() as server:
        path = server.socket_path()
        mode = os.stat(path).st_mode
        assert stat.S_ISSOCK(mode) and mode & 0o077 == 0
        # another process, as a client program would be
        answer = subprocess.run([sys.executable, "-c", (
            "import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1]); s.sendall(b'port\\n'); print(s.recv(64).decode(), end='')\n"), path],
            capture_output=True, timeout=30).stdout.decode()
        assert answer == "%d\n" % server.port, (answer, server.port)
        assert server.control("what") == "error: unknown request\n"
        assert server.control("close") == "ok\n"
        assert server.wait(30) == 0
        assert "exit event:quit_requested" in server.log_text()
        assert not os.path.exists(path)


def test_stale_control_socket_is_replaced_and_a_live_name_refused():
    with z.Zandor() as first:
        # the same instance name while the first still runs: start-up fails
        code, out, err = run_once("--logdir", first.logdir, "--name", first.name, "--port", "0",
                                  env={"XDG_RUNTIME_DIR": first.runtime})
        assert code == 3, (code, err)
        assert err == "error: another process serves the control socket %s\nframe initialization failed\n" % (
            first.socket_path()), err
        assert first.control("port") == "%d\n" % first.port
        # a socket file left by a process that died
        first.proc.kill()
        first.proc.wait()
        assert os.path.exists(first.socket_path())
        with z.Zandor(name=first.name, runtime=first.runtime) as second:
            assert second.control("port") == "%d\n" % second.port


def test_exit_codes_tell_failed_start_up_from_bad_options_and_signals():
    busy_logdir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zandor-e2e-busy-%d" % os.getpid())
    for family, address, shown in ((socket.AF_INET, "127.0.0.1", "127.0.0.1"), (socket.AF_INET6, "::1", "[::1]")):
        with socket.socket(family) as busy:
            busy.bind((address, 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            code, out, err = run_once("--address", address, "--port", str(port), "--logdir", busy_logdir)
            assert code == 3, (code, out, err)
            # where it would listen and why it cannot, as the user gave it
            assert err == "error: cannot listen on %s:%d: Address already in use\n" % (shown, port), err
            assert "Listening on" not in out

    logdir = "/tmp/zandor-e2e-opts-%d" % os.getpid()
    # named as it was started
    failed = "run %s --help for the options\nzandor initialization failed\n" % z.ZANDOR_BIN
    folder = os.path.dirname(os.path.abspath(__file__))
    missing = os.path.join(logdir, "no-such.conf")
    cases = [
        (["--port", "70000"], "error: invalid port value 70000: at most 65535\n" + failed),
        (["--bogus"], "error: unrecognised option '--bogus'\n" + failed),
        # silent hides the banner only, never why the start failed
        (["--silent=1", "--port=70000"], "error: invalid port value 70000: at most 65535\n" + failed),
        # refused while the options are read, not when the socket is made
        (["--name", "n" * 200], "error: invalid instance name: too long for a control socket path\n" + failed),
        # not a start with every option at its default
        (["--port=0", "--config", folder], "error: cannot open config file: %s: Is a directory\n" % folder + failed),
        (["--port=0", "--config", missing],
         "error: cannot open config file: %s: No such file or directory\n" % missing + failed),
        (["--port=0", "--config="], "error: invalid config value: empty\n" + failed),
    ]
    for args, expected_err in cases:
        code, out, err = run_once(*args, "--logdir", logdir)
        assert code == 1, (args, code, err)
        assert err == expected_err, (args, err)
        assert out == "", (args, out)
    code, out, err = run_once("--help", "--logdir", logdir)
    assert code == 0 and "available options" in out and err == "", (code, err)
    code, out, err = run_once("--version", "--logdir", logdir)
    assert code == 0 and err == "" and len(out.splitlines()) == 1, (code, out, err)
    assert out.strip().count(".") == 3
    # an exception out of start-up is a failed start-up too
    code, out, err = run_once("--logdir")
    assert code == 3 and err.startswith("error: ") and "error - " in err, (code, err)


def test_banner_silent_mode_and_private_log_folder():
    with z.Zandor() as server:
        lines = server.stdout_lines
        assert lines[0].startswith("Zandor/") and " version " in lines[0], lines
        assert lines[2] == "Instance name: " + server.name
        assert lines[3] == "Listening on: 127.0.0.1:%d" % server.port
        assert lines[4] == "Press Ctrl-C to exit...", lines
        assert stat.S_IMODE(os.stat(server.logdir).st_mode) == 0o700
    # an IPv6 address in brackets, as the start-up errors write it
    with z.Zandor("--address", "::1") as v6:
        assert v6.stdout_lines[3] == "Listening on: [::1]:%d" % v6.port, v6.stdout_lines
    with z.Zandor("--silent=", wait=False) as quiet:
        # nothing on standard output: wait for the control socket instead,
        # which is bound a moment before it listens
        deadline = time.monotonic() + 60
        port = 0
        while port == 0 and time.monotonic() < deadline:
            try:
                port = int(quiet.control("port"))
            except (FileNotFoundError, ConnectionRefusedError):
                pass
            if port == 0:
                time.sleep(0.05)
        quiet.port = port
        assert quiet.call("ping")["result"]["data"] == ""
        quiet.signal(signal.SIGINT)
        assert quiet.wait() == 0
        assert quiet.proc.stdout.read() == b""
        assert "Listening on: 127.0.0.1:%d" % port in quiet.log_text()


def test_log_purge_removes_only_old_files_of_the_service():
    with z.Zandor() as probe:
        logdir = probe.logdir
    old = time.time() - 9 * 86400
    os.makedirs(logdir, 0o700, exist_ok=True)
    names = ["20200101_000000_1_main.log", "20200101_000000_1_app.log", "notes.log", "other.txt",
             "20200101_000000_1_main.LOG"]
    for name in names:
        path = os.path.join(logdir, name)
        with open(path, "w") as f:
            f.write("x")
        os.utime(path, (old, old))
    code = None
    with z.Zandor(logdir=logdir) as server:
        deadline = time.monotonic() + 30
        while os.path.exists(os.path.join(logdir, names[0])) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = sorted(os.listdir(logdir))
        server.signal(signal.SIGINT)
        code = server.wait()
    assert code == 0
    assert "20200101_000000_1_main.log" not in left and "20200101_000000_1_app.log" not in left, left
    for kept in ("notes.log", "other.txt", "20200101_000000_1_main.LOG"):
        assert kept in left, left


if __name__ == "__main__":
    z.run_tests(globals())
