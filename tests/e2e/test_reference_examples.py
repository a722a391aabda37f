"""The examples of docs/reference.md, run as a reader runs them: each example's
commands by bash (with curl) from the project's folder, in the order of the
document, against one freshly started zandor, and each answer compared with
the one the reference shows beside it."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

SOURCE = os.environ.get("ZANDOR_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
REFERENCE = os.path.join(SOURCE, "docs", "reference.md")

# What the reference writes for what differs from machine to machine: its
# examples' folder (here a fresh one), the log folder it shows in answers,
# times, unique ids and speeds.
DEMO = "/tmp/zandor-demo"
SHOWN_LOG_FOLDER = "/home/me/.local/state/Tolvan/log/Zandor"
TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?")
UID = re.compile(r"\b[0-9A-F]{32}\b")
SPEEDS = {"vel"}
# Examples that end what others use (a catalog, the service) say so in a
# comment before them, with their place among such examples.
AT_THE_END = re.compile(r"<!-- run at the end: (\d+) -->")


class Example:
    def __init__(self, heading, line, commands, late):
        self.heading = heading
        self.line = line
        self.commands = commands
        self.late = late  # None, or the place among the examples run at the end
        self.kind = None      # "json", "xml", "html" (a fenced answer) or "output" (an "answers `...`" line)
        self.expected = None

    def __repr__(self):
        return "example of %s (reference.md line %d)" % (self.heading, self.line)


def examples(text):
    """Every indented block holding a curl command, with the answer after it."""
    lines = text.split("\n")
    found = []
    heading = ""
    late = None
    fence = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            fence = not fence
        elif not fence and line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif not fence and AT_THE_END.fullmatch(line.strip()):
            late = int(AT_THE_END.fullmatch(line.strip()).group(1))
        elif not fence and line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start = i
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            if any(b.lstrip().startswith("curl ") for b in block):
                example = Example(heading, start + 1, block, late)
                answer(example, lines, i)
                found.append(example)
            late = None
            continue
        i += 1
    return found


def answer(example, lines, i):
    """The fenced block or the "answers `...`" sentence right after the example."""
    while i < len(lines) and not lines[i].strip():
        i += 1
    line = lines[i] if i < len(lines) else ""
    if line.startswith("```"):
        end = lines.index("```", i + 1)
        example.kind = line[3:].strip()
        example.expected = "\n".join(lines[i + 1:end])
        return
    quoted = re.match(r"answers `([^`]*)`", line)
    assert quoted, "%r has no answer right after it, but %r" % (example, line)
    example.kind = "output"
    example.expected = quoted.group(1)


def normalised(text):
    return UID.sub("<uid>", TIME.sub("<time>", text))


def differences(expected, actual, where="answer"):
    """Where the JSON answers differ; a speed need only be a number."""
    if isinstance(expected, dict) and isinstance(actual, dict):
        if list(expected) != list(actual):
            return ["%s: members %s, shown %s" % (where, list(actual), list(expected))]
        found = []
        for key in expected:
            if key in SPEEDS:
                if not isinstance(actual[key], (int, float)):
                    found.append("%s.%s: %r is no number" % (where, key, actual[key]))
                continue
            found += differences(expected[key], actual[key], "%s.%s" % (where, key))
        return found
    if isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            return ["%s: %d entries, shown %d" % (where, len(actual), len(expected))]
        found = []
        for n, (e, a) in enumerate(zip(expected, actual)):
            found += differences(e, a, "%s[%d]" % (where, n))
        return found
    if isinstance(expected, str) and isinstance(actual, str):
        expected, actual = normalised(expected), normalised(actual)
    if expected != actual or type(expected) is not type(actual):
        return ["%s: %r, shown %r" % (where, actual, expected)]
    return []


def still_running(expected, actual):
    """A poll shown after its procedure completed, while it still runs."""
    shown = expected.get("result") if isinstance(expected, dict) else None
    got = actual.get("result") if isinstance(actual, dict) else None
    return isinstance(shown, dict) and isinstance(got, dict) and shown.get("complete") is True and \
        got.get("complete") is False


class Reader:
    """Runs examples the way a reader does, against one server."""

    def __init__(self, server, demo):
        self.server = server
        self.demo = demo

    def localised(self, text):
        return text.replace(DEMO, self.demo).replace(SHOWN_LOG_FOLDER, self.server.logdir)

    def run(self, example):
        script = self.localised("\n".join(example.commands))
        environment = dict(os.environ, Z="http://127.0.0.1:%d" % self.server.port)
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=SOURCE, env=environment,
                              capture_output=True, timeout=120)
        output = done.stdout.decode("utf-8", "replace")
        assert done.returncode == 0, "%r: exit %d, %s%s" % (example, done.returncode, output,
                                                             done.stderr.decode("utf-8", "replace"))
        return output

    def check(self, example):
        """What differs from the answer shown; empty when it answers as shown."""
        expected = self.localised(example.expected)
        deadline = time.monotonic() + 120
        while True:
            output = self.run(example)
            if example.kind == "output":
                return [] if output.strip() == expected.strip() else ["%r, shown %r" % (output, expected)]
            if example.kind != "json":
                # The lines of a document may end in CR LF; the reference shows them as lines.
                output = output.replace("\r\n", "\n")
                return [] if normalised(output).strip() == normalised(expected).strip() else \
                    ["%s\nshown\n%s" % (output, expected)]
            try:
                actual = json.loads(output)
            except ValueError:
                return ["not JSON: %r" % output]
            shown = json.loads(expected)
            if still_running(shown, actual) and time.monotonic() < deadline:
                time.sleep(0.05)
                continue
            found = differences(shown, actual)
            return found + ["it answered %s" % output.strip()] if found else []


def test_each_example_answers_as_the_reference_shows():
    with open(REFERENCE, encoding="utf-8") as f:
        found = examples(f.read())
    assert found, "no examples found"
    ordered = [e for e in found if e.late is None] + sorted((e for e in found if e.late is not None),
                                                            key=lambda e: e.late)
    demo = tempfile.mkdtemp(prefix="zandor-demo-")
    failures = []
    try:
        with z.Zandor() as server:
            reader = Reader(server, demo)
            for example in ordered:
                for difference in reader.check(example):
                    failures.append("%r: %s" % (example, difference))
            # The last example shuts the service down, as the reference says.
            assert server.wait(30) == 0
    finally:
        shutil.rmtree(demo, ignore_errors=True)
    assert not failures, "\n".join(failures)


if __name__ == "__main__":
    z.run_tests(globals())
