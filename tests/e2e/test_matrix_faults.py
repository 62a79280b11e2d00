"""Every fault of the fault-injecting server against every operation that
fetches objects: a fresh --install, an --update from 1.0.0 to 1.1.0 and a
--repair that must fetch a damaged file again.

Each row breaks the server in one way and runs the real ulvenor.exe under
Wine. The run either completes with every file equal to its published input
(the transient faults, visible as "retrying object: " warnings in the log) or
ends with its exact error and exit code 1; in both cases the install it
started from stays usable. A second run with the fault cleared completes, and
after a fault that leaves partial objects behind it fetches only the rest.

Faults that recover within the run are given a few times only: the
downloader waits 1, 2, 4 and 8 s between its five attempts, so a fault that
never clears costs 15 s per run."""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from typing import Optional

import pytest

from fixtures.bootstrapper import read_json, ulvenor

PLATFORM = "win-x86_64"
OBJECT_URL = "{base}objects/[0-9a-f]{{64}}"  # a regular expression once formatted

# Files of a few chunks each (the publishing tool cuts around 64 KiB), so a
# run fetches several objects in parallel and a fault hits more than one.
V1 = {
    "Sample.exe": b"MZ sample program 1.0.0" + bytes(range(256)) * 16,
    "data/a.bin": os.urandom(220_000),
    "data/b.bin": os.urandom(90_000),
    "data/notes.txt": b"notes of 1.0.0\n",
}
V2 = {
    "Sample.exe": b"MZ sample program 1.1.0" + bytes(range(256)) * 16,
    "data/a.bin": os.urandom(200_000),
    "data/b.bin": V1["data/b.bin"],
    "data/notes.txt": b"notes of 1.1.0\n",
}
DAMAGED = "data/a.bin"


@dataclass
class Fault:
    """One way of breaking the server. `error` is the final message (a
    template for a regular expression: {base} and {object} expand) when the
    run must fail; otherwise `retries` is the message of every retry warning
    and `retry_count` how many there must be (None: any number)."""

    pattern: str
    kind: Optional[str]  # None: the whole server is down
    times: Optional[int] = None
    params: dict = field(default_factory=dict)
    error: Optional[str] = None
    retries: Optional[str] = None
    retry_count: Optional[int] = 0  # None: any number
    resumes: bool = False  # the rerun fetches only what the failed run's partial files lack
    extra: list = field(default_factory=list)  # further (pattern, kind, times, params) faults
    ops: tuple = ("install", "update", "repair")


# The faults act on the plain objects, whose requests and retries the cases
# count exactly; compressed forms, deltas and packs have their own tests.
PLAIN_OBJECTS = ["--no-compression", "--delta-versions", "0", "--no-packs"]

FAULTS = {
    "404": Fault("objects/*", "status", params={"code": 404}, error="HTTP 404 for {object}"),
    "416-once": Fault("objects/*", "status", times=1, params={"code": 416},
                      retries="HTTP 416 for {object}", retry_count=1),
    "503-twice": Fault("objects/*", "status", times=2, params={"code": 503},
                       retries="HTTP 503 for {object}", retry_count=2),
    # The first answer stops half-way; the resumed request is answered with
    # the whole object, which the client must take from its first byte.
    "ignore_range": Fault("objects/*", "truncate", times=1,
                          extra=[("objects/?*", "ignore_range", None, {})],
                          retries="download of {object} was truncated", retry_count=1),
    "wrong_range_start": Fault("objects/*", "wrong_range_start", times=2,
                               retries="server returned the wrong byte range for {object}", retry_count=2),
    "malformed_range": Fault("objects/*", "malformed_range", times=2,
                             retries="malformed response headers from {object}", retry_count=2),
    "truncate": Fault("objects/*", "truncate", error="download of {object} was truncated", resumes=True),
    # The bytes past the promised length stay on the connection, and Wine's
    # WinHTTP reads them as the head of the next answer on it: that request
    # fails and is retried, so how many retries there are depends on how
    # requests meet connections. Given for good, a request can meet such
    # leftovers five times in a row, so the fault is given twice only.
    "overlong": Fault("objects/*", "overlong", times=2,
                      retries="request for {object} failed: WinHTTP error 12152 (the server's answer is not valid HTTP)",
                      retry_count=None),
    "slow": Fault("objects/*", "slow", params={"rate": 400_000}),
    # Slower than any object may be: the first answer is given up after its
    # first 30 seconds and the object is fetched again from where it stopped.
    # It slows the largest object: a small one would end before 30 seconds.
    "stall_once": Fault("{largest}", "slow", times=1, params={"rate": 200},
                        retries="download of {object} is too slow (fewer than 16384 bytes in 30 seconds)",
                        retry_count=1, ops=("install",)),
    # Wine's WinHTTP passes on the socket's own error for a reset (WSAECONNRESET),
    # which the system explains in its own words.
    "reset": Fault("objects/*", "reset",
                   error="download of {object} failed: WinHTTP error 10054 (Connection reset by peer)", resumes=True),
    # {first}: what the operation asks for first, the channel file or (repair) an object.
    "server_down": Fault("*", None, error="request for {first} failed: WinHTTP error 12029 (cannot connect to the server)"),
    "channel_503": Fault("releases/stable.json", "status", params={"code": 503},
                         error="HTTP 503 for {base}releases/stable.json", ops=("install", "update")),
    "manifest_404": Fault("manifests/{version}-" + PLATFORM + ".json", "status", params={"code": 404},
                          error="HTTP 404 for {base}manifests/{version}-" + PLATFORM + ".json"),
}

CASES = [pytest.param(name, op, id=f"{name}-{op}") for name, fault in FAULTS.items() for op in fault.ops]


# -- helpers -----------------------------------------------------------------------


def assert_files(directory, files: dict):
    for relative, content in files.items():
        path = directory / relative
        assert path.is_file(), f"{path} missing"
        assert path.read_bytes() == content, f"{path} differs from its published input"


def assert_no_torn_files(root):
    """Whatever lies under its final name in versions/ is the published file."""
    published = {"1.0.0": V1, "1.1.0": V2}
    versions = root / "versions"
    if not versions.exists():
        return
    for directory in versions.iterdir():
        files = published.get(directory.name)
        if files is None:
            continue
        for path in directory.rglob("*"):
            relative = path.relative_to(directory).as_posix()
            if path.is_file() and relative in files and not (directory.name == "1.0.0" and relative == DAMAGED):
                assert path.read_bytes() == files[relative], f"{path} is torn"


class Run:
    """One root, one operation, one fault server."""

    def __init__(self, wine, exe, publisher, server, root, op):
        self.wine, self.exe, self.publisher, self.server, self.root, self.op = (
            wine, exe, publisher, server, root, op)
        self.version = "1.0.0" if op in ("install", "repair") else "1.1.0"

    def ulvenor(self, *args):
        return ulvenor(self.wine, self.exe, self.root, *args, server=self.server, timeout=240)

    def prepare(self):
        self.publisher.release("1.0.0", V1, exe="Sample.exe", extra=PLAIN_OBJECTS)
        if self.op == "install":
            return
        code, _, err = self.ulvenor("--install", "--no-launch")
        assert code == 0, err.decode(errors="replace")
        if self.op == "update":
            self.publisher.release("1.1.0", V2, exe="Sample.exe", extra=PLAIN_OBJECTS)
        else:
            damaged = self.root / "versions" / "1.0.0" / DAMAGED
            damaged.write_bytes(damaged.read_bytes()[:1000] + b"damage" + damaged.read_bytes()[1006:])

    def command(self):
        return {"install": ["--install", "--no-launch"], "update": ["--update"], "repair": ["--repair"]}[self.op]

    def log_size(self):
        log = self.root / "logs" / "bootstrapper.log"
        return log.stat().st_size if log.exists() else 0

    def run(self):
        start = self.log_size()
        code, out, err = self.ulvenor(*self.command())
        log = self.root / "logs" / "bootstrapper.log"
        new_log = log.read_bytes()[start:].decode(errors="replace") if log.exists() else ""
        return code, out, err.decode(errors="replace"), new_log

    def assert_completed(self, code, out, err):
        assert code == 0, err
        assert_no_torn_files(self.root)
        state = read_json(self.root / "install.json")
        assert state["current"] == ("1.0.0")
        if self.op == "install":
            assert out == b""
            assert_files(self.root / "versions" / "1.0.0", V1)
        elif self.op == "update":
            assert json.loads(out)["pending"] == "1.1.0"
            assert state["pending"] == "1.1.0"
            assert_files(self.root / "versions" / "1.1.0", V2)
            assert_files(self.root / "versions" / "1.0.0", V1)
        else:
            assert json.loads(out)["repaired"] in (0, 1)  # 0 on a rerun after a repair that completed
            assert_files(self.root / "versions" / "1.0.0", V1)
        assert not (self.root / "cache" / "objects").exists()

    def assert_previous_install_kept(self):
        assert_no_torn_files(self.root)
        state_file = self.root / "install.json"
        if self.op == "install":
            if state_file.exists():
                assert not read_json(state_file).get("current")
            return
        state = read_json(state_file)
        assert state["current"] == "1.0.0"
        assert not state.get("pending")
        kept = {k: v for k, v in V1.items() if not (self.op == "repair" and k == DAMAGED)}
        assert_files(self.root / "versions" / "1.0.0", kept)


def pattern_of(template: str, base: str, version: str, op: str) -> re.Pattern:
    """The regular expression of a message template: {object} is any
    object's URL, {first} the URL of what op fetches first."""
    object_url = OBJECT_URL.format(base=re.escape(base))
    first = object_url if op == "repair" else re.escape(base + "releases/stable.json")
    parts = re.split(r"(\{object\}|\{first\})", template)
    text = "".join(object_url if part == "{object}" else first if part == "{first}"
                   else re.escape(part.format(base=base, version=version)) for part in parts)
    return re.compile(text)


def partial_sizes(root) -> dict:
    objects = root / "cache" / "objects"
    if not objects.exists():
        return {}
    return {path.name[: -len(".part")]: path.stat().st_size for path in objects.rglob("*.part")}


def object_sizes(tree) -> dict:
    return {"objects/" + path.name: path.stat().st_size for path in (tree / "objects").iterdir()}


# -- the matrix ------------------------------------------------------------------------


@pytest.mark.parametrize("name, op", CASES)
def test_fault(wine, ulvenor_exe, publisher, fault_server, tmp_path, name, op):
    fault = FAULTS[name]
    server = fault_server(publisher.tree)
    run = Run(wine, ulvenor_exe, publisher, server, tmp_path / "root", op)
    run.prepare()
    if op == "repair" and fault.pattern.startswith("manifests/"):
        # Repair works from the stored manifest; without it the manifest is fetched.
        (run.root / "manifests" / f"1.0.0-{PLATFORM}.json").unlink()
    base = server.base_url
    server.reset_counters()
    largest = max(object_sizes(publisher.tree).items(), key=lambda item: item[1])[0]
    pattern = fault.pattern.format(version=run.version, largest=largest)

    if fault.kind is None:
        server.down()
    else:
        server.set_fault(pattern, fault.kind, times=fault.times, **fault.params)
        for extra_pattern, kind, times, params in fault.extra:
            server.set_fault(extra_pattern, kind, times=times, **params)

    code, out, err, log = run.run()
    if fault.kind is not None:
        assert server.fault_hits(pattern) > 0
    if fault.error:
        message = pattern_of(fault.error, base, run.version, op)
        assert (code, out) == (1, b""), err
        lines = err.strip().splitlines()
        assert lines and message.fullmatch(lines[-1].removeprefix("ulvenor: ")), err
        run.assert_previous_install_kept()
    else:
        run.assert_completed(code, out, err)
        retries = [line.split("retrying object: ", 1)[1] for line in log.splitlines()
                   if "retrying object: " in line]
        if fault.retries:
            message = pattern_of(fault.retries, base, run.version, op)
            assert fault.retry_count is None or len(retries) == fault.retry_count, retries
            assert all(message.fullmatch(text) for text in retries), retries
        else:
            assert retries == []
        if name == "ignore_range":
            assert any(r.fault == "ignore_range" and r.range and r.status == 200 for r in server.requests())

    kept = partial_sizes(run.root)
    if fault.kind is None:
        server.up()
    server.clear_faults()
    server.reset_counters()
    code, out, err, _ = run.run()
    run.assert_completed(code, out, err)

    if fault.resumes:
        # Every object the failed run got part of is asked for from the end
        # of what it kept, and only the rest is sent: repair, too, which
        # first tries to copy each missing object out of the damaged file at
        # the object's place and finds other bytes there.
        sizes = object_sizes(publisher.tree)
        assert any(kept.values())
        for sha, size in kept.items():
            path = "objects/" + sha
            assert [r.range for r in server.requests(path)] == [f"bytes={size}-" if size else None]
            assert server.bytes_served(path) == sizes[path] - size, path
