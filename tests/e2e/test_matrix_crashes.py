"""The bootstrapper killed in the middle of its work: while it downloads,
while it builds a version directory, while it replaces a damaged file and
around its writes of the install state.

The process is killed from Linux (SIGKILL to the Wine process of ulvenor.exe,
found by its command line), so nothing of the program runs after the kill.
Each row checks what a crash may leave behind: install.json (or its .bak) is
whole JSON, every file under its final name in versions/ and components/
has its manifest hash, and the next run completes and leaves every published
file in place."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import random
import signal
import subprocess
import time

import pytest

from fixtures.bootstrapper import read_json, ulvenor, ulvenor_popen
from fixtures.matrix import file_object_requests

PLATFORM = "win-x86_64"
RUNTIME = {"rt.dll": b"runtime " * 9000, "plugins/p.dll": os.urandom(70_000)}
BIG = "data/big.bin"


def app(version: str, big: int) -> dict:
    return {
        "Sample.exe": b"MZ sample program " + version.encode() + bytes(range(256)) * 8,
        "data/notes.txt": b"notes of " + version.encode(),
        BIG: os.urandom(big),
    }


# -- helpers ------------------------------------------------------------------------


def manifest(tree, version) -> dict:
    envelope = json.loads((tree / "manifests" / f"{version}-{PLATFORM}.json").read_bytes())
    return json.loads(base64.b64decode(envelope["payload"]))


def sha256_file(path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def expected_files(tree) -> dict:
    """{relative path under the root: sha256} for every published file."""
    expected = {}
    for path in (tree / "manifests").glob(f"*-{PLATFORM}.json"):
        document = manifest(tree, path.name[: -len(f"-{PLATFORM}.json")])
        for entry in document["files"]:
            expected[f"versions/{document['version']}/{entry['path']}"] = entry["sha256"]
        for name, component in document["components"].items():
            for entry in component["files"]:
                expected[f"components/{name}/{component['version']}/{entry['path']}"] = entry["sha256"]
    return expected


def assert_crash_invariants(root, tree, damaged=()):
    """What any moment of a run may leave behind."""
    state, backup = root / "install.json", root / "install.json.bak"
    if state.exists() or backup.exists():
        try:
            read_json(state)
        except (OSError, ValueError):
            read_json(backup)  # install.json torn or gone: its backup must hold
    expected = expected_files(tree)
    for top in ("versions", "components"):
        if not (root / top).exists():
            continue
        for path in (root / top).rglob("*"):
            relative = path.relative_to(root).as_posix()
            if not path.is_file() or relative in damaged:
                continue
            if any(part.startswith(".") and part.endswith(".staging") for part in relative.split("/")):
                continue  # a directory still being built under its staging name
            if path.name.endswith(".ulvenor-repair"):
                continue  # a replacement being written
            assert relative in expected, f"{relative} is no published file"
            assert sha256_file(path) == expected[relative], f"{relative} fails its manifest hash"


def assert_complete(root, tree, version):
    expected = expected_files(tree)
    wanted = {k: v for k, v in expected.items() if k.startswith(f"versions/{version}/")}
    document = manifest(tree, version)
    for name, component in document["components"].items():
        prefix = f"components/{name}/{component['version']}/"
        wanted.update({k: v for k, v in expected.items() if k.startswith(prefix)})
    for relative, digest in wanted.items():
        assert sha256_file(root / relative) == digest, relative
    assert not list(root.rglob("*.ulvenor-repair"))


def bootstrapper_pids(root_windows: str) -> list:
    """Linux ids of the Wine processes of ulvenor.exe working on this root."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                command = file.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if root_windows in command and "ulvenor.exe" in command.lower():
            pids.append(int(entry))
    return pids


class Session:
    def __init__(self, wine, exe, root, server):
        self.wine, self.exe, self.root, self.server = wine, exe, root, server

    def run(self, *command):
        code, out, err = ulvenor(self.wine, self.exe, self.root, *command, server=self.server, timeout=240)
        assert code == 0, err.decode(errors="replace")
        return out

    def start(self, *command) -> subprocess.Popen:
        return ulvenor_popen(self.wine, self.exe, self.root, *command, server=self.server,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self, process: subprocess.Popen) -> bool:
        """Kills the run; False when it had already ended."""
        pids = bootstrapper_pids(self.wine.windows_path(self.root))
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.wait(timeout=60)
        # The wineserver closes the dead process's handles; let it settle.
        time.sleep(0.3)
        return bool(pids)

    def kill_when(self, process, condition, timeout=120) -> bool:
        """Kills the run as soon as condition() holds; False when the run
        ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return self.kill(process)
            if process.poll() is not None:
                return False
            time.sleep(0.002)
        self.kill(process)
        raise AssertionError("the awaited moment never came")


OPERATIONS = {"install": ("--install", "--no-launch"), "update": ("--update",), "repair": ("--repair",)}


def prepare(op, session, publisher, big, extra=()):
    """Publishes (with the publishing tool's `extra` options) and installs
    what op starts from; returns (version op produces, files damaged on purpose)."""
    publisher.release("1.0.0", app("1.0.0", big), exe="Sample.exe", components={"runtime": ("1.0", RUNTIME)},
                      extra=extra)
    if op == "install":
        return "1.0.0", ()
    session.run("--install", "--no-launch")
    if op == "update":
        publisher.release("1.1.0", app("1.1.0", big), exe="Sample.exe", components={"runtime": ("1.0", RUNTIME)},
                          extra=extra)
        return "1.1.0", ()
    damaged = session.root / "versions" / "1.0.0" / BIG
    content = bytearray(damaged.read_bytes())
    for offset in range(0, len(content), 65536):
        content[offset] ^= 0x5A  # every chunk of the file differs
    damaged.write_bytes(bytes(content))
    return "1.0.0", (f"versions/1.0.0/{BIG}",)


def building(root, staging):
    """A condition that holds once the download is over and the directory is
    being built: its staging tree is made before the download, when files go
    straight into it."""
    def condition():
        try:
            return staging.exists() and read_json(root / "update-state.json").get("state") == "staging"
        except (OSError, ValueError):
            return False  # written anew while it was read
    return condition


def partial_sizes(root) -> dict:
    objects = root / "cache" / "objects"
    if not objects.exists():
        return {}
    sizes = {}
    for path in objects.rglob("*.part"):
        try:
            sizes[path.name[: -len(".part")]] = path.stat().st_size
        except FileNotFoundError:
            pass  # committed or dropped by the running process since it was listed
    return sizes


# -- a kill while objects are downloading -----------------------------------------------


@pytest.mark.parametrize("op", list(OPERATIONS))
def test_killed_while_downloading(wine, ulvenor_exe, publisher, fault_server, tmp_path, op):
    server = fault_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    # Single objects, whose partial files this test watches; a kill during a
    # pack has its own test.
    version, damaged = prepare(op, session, publisher, big=400_000, extra=["--no-packs"])
    server.set_fault("objects/*", "slow", rate=40_000)
    server.reset_counters()

    def downloading():
        # A partial file with bytes from the server and enough still to come
        # that the kill lands before it completes; repair also writes partial
        # files while it copies objects out of installed files.
        for sha, size in partial_sizes(session.root).items():
            still_to_come = (publisher.tree / "objects" / sha).stat().st_size - size
            if size and still_to_come >= 8000 and server.request_count("objects/" + sha):
                return True
        return False

    process = session.start(*OPERATIONS[op])
    assert session.kill_when(process, downloading)
    assert_crash_invariants(session.root, publisher.tree, damaged)
    if op != "install":
        assert read_json(session.root / "install.json")["current"] == "1.0.0"
    kept = partial_sizes(session.root)

    server.clear_faults()
    server.reset_counters()
    session.run(*OPERATIONS[op])
    assert_complete(session.root, publisher.tree, version)
    # Only the rest of each partial object is asked for, also when the rerun
    # first finds the chunk's place in a file it could copy the chunk from,
    # and the bytes there are not the chunk's (a piece's place in a file that
    # a later piece already reached, a damaged file that repair rebuilds).
    assert any(kept.values())
    for sha, size in kept.items():
        requests = server.requests("objects/" + sha)
        assert [r.range for r in requests] == [f"bytes={size}-" if size else None], sha
        whole = (publisher.tree / "objects" / sha).stat().st_size
        assert server.bytes_served("objects/" + sha) == whole - size, sha


# -- a kill while a version directory is built ---------------------------------------------


@pytest.mark.parametrize("op", ["install", "update"])
def test_killed_while_building_the_version_directory(wine, ulvenor_exe, publisher, nginx_server, tmp_path, op):
    server = nginx_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    version, damaged = prepare(op, session, publisher, big=24 << 20)
    staging = session.root / "versions" / f".{version}.staging"

    hits = 0
    for _ in range(3):
        process = session.start(*OPERATIONS[op])
        if session.kill_when(process, building(session.root, staging)) and staging.exists():
            hits += 1
            assert not (session.root / "versions" / version).exists()
        assert_crash_invariants(session.root, publisher.tree, damaged)
        state = read_json(session.root / "install.json")
        finished = state.get("pending" if op == "update" else "current") == version
        if op == "update":
            assert state["current"] == "1.0.0"
        if finished:
            assert_complete(session.root, publisher.tree, version)
        if hits or finished:
            break
    assert hits, "no kill came while the directory was being built"

    session.run(*OPERATIONS[op])
    assert_complete(session.root, publisher.tree, version)
    assert not staging.exists()


@pytest.mark.parametrize("op", ["install", "update"])
def test_killed_while_building_the_next_run_fetches_nothing_it_had(
        wine, ulvenor_exe, publisher, fault_server, tmp_path, op):
    """Whole-file objects are moved into the directories being built; a kill
    there must not cost them: every object was downloaded before the build
    began, so the next run asks the server for none."""
    server = fault_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    version, damaged = prepare(op, session, publisher, big=24 << 20)
    staging = session.root / "versions" / f".{version}.staging"

    def objects_asked():
        return [r.path for r in file_object_requests(server, publisher.tree)]

    for _ in range(3):
        process = session.start(*OPERATIONS[op])
        if session.kill_when(process, building(session.root, staging)) and staging.exists():
            break
        state = read_json(session.root / "install.json")
        assert state.get("pending" if op == "update" else "current") != version, "the run ended before the kill"
    else:
        pytest.fail("no kill came while the directory was being built")
    assert_crash_invariants(session.root, publisher.tree, damaged)

    server.reset_counters()
    session.run(*OPERATIONS[op])
    assert_complete(session.root, publisher.tree, version)
    assert objects_asked() == []


# -- a kill while a damaged file is replaced ---------------------------------------------------


def test_killed_while_repairing_a_file(wine, ulvenor_exe, publisher, nginx_server, tmp_path):
    server = nginx_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    _, damaged = prepare("repair", session, publisher, big=24 << 20)
    target = session.root / "versions" / "1.0.0" / BIG
    published = expected_files(publisher.tree)[f"versions/1.0.0/{BIG}"]
    damaged_digest = sha256_file(target)

    def replacement_written():
        return any(session.root.rglob("*.ulvenor-repair"))

    hits = 0
    for _ in range(3):
        process = session.start("--repair")
        if session.kill_when(process, replacement_written):
            hits += 1
        assert_crash_invariants(session.root, publisher.tree, damaged)
        assert read_json(session.root / "install.json")["current"] == "1.0.0"
        # Replaced by one move: the damaged file or the verified one, nothing between.
        digest = sha256_file(target)
        assert digest in (damaged_digest, published)
        if digest == published:
            break  # the replacement made it in before the kill
    assert hits, "no kill came while the replacement was written"

    result = json.loads(session.run("--repair"))
    assert result["repaired"] in (0, 1)
    assert_complete(session.root, publisher.tree, "1.0.0")


# -- kills around state writes --------------------------------------------------------------------


@pytest.mark.parametrize("op", ["install", "update"])
def test_killed_at_random_moments(wine, ulvenor_exe, publisher, nginx_server, tmp_path, op):
    """A loop of runs, each killed at a random moment or as soon as a state
    write is under way (install.json.tmp exists); the invariants hold after
    every kill and the last run completes."""
    server = nginx_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    version, damaged = prepare(op, session, publisher, big=300_000)
    rng = random.Random(op)
    temporary = session.root / "install.json.tmp"

    started = time.monotonic()
    process = session.start(*OPERATIONS[op])
    assert process.wait(timeout=240) == 0
    duration = time.monotonic() - started
    # Start over from the state before that complete run.
    if op == "install":
        subprocess.run(["rm", "-rf", str(session.root)], check=True)
    else:
        state = read_json(session.root / "install.json")
        assert state["pending"] == version
        subprocess.run(["rm", "-rf", str(session.root / "versions" / version)], check=True)
        state.pop("pending")
        state["versions"].pop(version)
        (session.root / "install.json").write_text(json.dumps(state))

    for attempt in range(8):
        process = session.start(*OPERATIONS[op])
        if attempt % 2:
            session.kill_when(process, temporary.exists, timeout=duration * 2 + 10)
        else:
            time.sleep(rng.uniform(0.0, duration))
            session.kill(process)
        assert_crash_invariants(session.root, publisher.tree, damaged)
        if op == "update":
            state = read_json(session.root / "install.json")
            assert state["current"] == "1.0.0"
            if state.get("pending"):
                assert_complete(session.root, publisher.tree, version)

    session.run(*OPERATIONS[op])
    state = read_json(session.root / "install.json")
    assert state["current"] == "1.0.0"
    assert_complete(session.root, publisher.tree, version)
