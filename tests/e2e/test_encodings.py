"""Compressed objects and deltas on the wire: what an update of a rebuilt
program fetches, and that every failure of an encoded form still installs
the right bytes by the plain objects."""

from __future__ import annotations

import hashlib
import json
import random
from pathlib import Path

import pytest

from fixtures.bootstrapper import ulvenor
from fixtures.matrix import PLATFORM, file_object_requests, payload_of
from test_matrix_crashes import Session

BINARY = "bin/app.exe"


def rebuilt_program(seed: int, size: int = 1_500_000) -> bytes:
    """Compressible bytes that look like code: a few thousand 'instructions'
    drawn from a small set, with 4-byte addresses woven in."""
    rng = random.Random(seed)
    words = [rng.randbytes(rng.randint(2, 7)) for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.randrange(0, 1 << 20).to_bytes(4, "little")
    return bytes(out[:size])


def next_build(program: bytes) -> bytes:
    """What a small source change does to a compiled program: an insertion
    early on shifts every later address by the same amount, plus a few edits."""
    changed = bytearray(program[:100_000] + b"a new function " * 40 + program[100_000:])
    for offset in range(200_000, len(changed) - 8, 97_013):
        changed[offset:offset + 4] = (int.from_bytes(changed[offset:offset + 4], "little") + 600).to_bytes(
            4, "little")
    return bytes(changed)


README = b"the same in every release\n" * 200
# The encoded forms of single objects are the subject here: a pack would hold
# intact copies of the objects these tests damage. Packs have their own tests.
SINGLE_OBJECTS = ["--no-packs"]


def app_files(program: bytes, version: str) -> dict:
    """Only the program differs between releases."""
    return {BINARY: program, "readme.txt": README, "Sample.exe": b"sample program"}


def succeed(result):
    code, out, err = result
    assert code == 0, err.decode(errors="replace")
    return out


def manifest_of(tree: Path, version: str) -> dict:
    return json.loads(payload_of((tree / "manifests" / f"{version}-{PLATFORM}.json").read_bytes()))


def entry_of(tree: Path, version: str, path: str) -> dict:
    return next(entry for entry in manifest_of(tree, version)["files"] if entry["path"] == path)


def encoded_objects(entry: dict) -> list:
    """The digests of every encoded form an entry lists."""
    found = [delta["sha256"] for delta in entry.get("deltas", [])]
    if "zstd" in entry:
        found.append(entry["zstd"]["sha256"])
    found += [chunk["zstd"]["sha256"] for chunk in entry.get("chunks", []) if "zstd" in chunk]
    return found


def object_requests(server, tree: Path) -> dict:
    """Bytes sent per object digest, for the objects of files (not of the
    manifests' forms)."""
    sent = {}
    for request in file_object_requests(server, tree):
        digest = request.path[len("objects/"):]
        sent[digest] = sent.get(digest, 0) + request.bytes_sent
    return sent


def log_text(root: Path) -> str:
    return (root / "logs" / "bootstrapper.log").read_text(errors="replace")


@pytest.fixture
def two_builds(publisher):
    old = rebuilt_program(1)
    new = next_build(old)
    publisher.release("1.0.0", app_files(old, "1.0.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    return publisher, old, new


def install_first(wine, ulvenor_exe, root, server):
    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server, timeout=240))


@pytest.fixture
def first_installed(wine, ulvenor_exe, two_builds, fault_server, tmp_path):
    """The first build installed from a fault server: (publisher, old, new, server, root)."""
    publisher, old, new = two_builds
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install_first(wine, ulvenor_exe, root, server)
    return publisher, old, new, server, root


def test_update_of_one_rebuilt_binary_fetches_only_its_delta(
        wine, ulvenor_exe, first_installed):
    publisher, old, new, server, root = first_installed
    publisher.release("1.1.0", app_files(new, "1.1.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    entry = entry_of(publisher.tree, "1.1.0", BINARY)
    assert entry["deltas"], "the publishing tool made no delta"
    smallest = min(entry["deltas"], key=lambda delta: delta["size"])
    assert smallest["from"] == hashlib.sha256(old).hexdigest()
    # The check counts the delta and nothing for the other files, which the
    # update copies unchanged from the installed version.
    check = json.loads(succeed(ulvenor(wine, ulvenor_exe, root, "--check-update", server=server, timeout=240)))
    assert check["downloadBytes"] == smallest["size"]
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    assert object_requests(server, publisher.tree) == {smallest["sha256"]: smallest["size"]}
    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new
    assert not list((root / "cache").glob("**/*.part"))


def test_altered_reference_falls_back_to_compressed_chunks(
        wine, ulvenor_exe, first_installed):
    publisher, old, new, server, root = first_installed
    installed = root / "versions" / "1.0.0" / BINARY
    installed.write_bytes(b"edited by hand" + old[14:])
    publisher.release("1.1.0", app_files(new, "1.1.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    entry = entry_of(publisher.tree, "1.1.0", BINARY)
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    fetched = object_requests(server, publisher.tree)
    assert not set(fetched) & {delta["sha256"] for delta in entry["deltas"]}
    # Chunks the edited old file still holds are taken from it; the rest come compressed.
    compressed = {chunk["zstd"]["sha256"] for chunk in entry["chunks"] if "zstd" in chunk}
    assert fetched and set(fetched) <= compressed
    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new


@pytest.mark.parametrize("kind", ["delta", "compressed"])
def test_encoded_object_with_a_wrong_byte_is_refused_and_the_plain_path_installs(
        wine, ulvenor_exe, first_installed, kind):
    publisher, old, new, server, root = first_installed
    publisher.release("1.1.0", app_files(new, "1.1.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    entry = entry_of(publisher.tree, "1.1.0", BINARY)
    if kind == "delta":
        victims = [delta["sha256"] for delta in entry["deltas"]]
    else:
        # Without the old file installed no delta applies, so the chunks' compressed forms are fetched.
        (root / "versions" / "1.0.0" / BINARY).write_bytes(b"x" + old[1:])
        victims = [chunk["zstd"]["sha256"] for chunk in entry["chunks"] if "zstd" in chunk]
    assert victims
    for digest in victims:
        stored = publisher.tree / "objects" / digest
        damaged = bytearray(stored.read_bytes())
        damaged[len(damaged) // 2] ^= 0x01
        stored.write_bytes(bytes(damaged))
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new
    log = log_text(root)
    assert "failed hash verification" in log
    assert "not used" in log
    # Refused at the digest check: nothing was decoded from the damaged bytes.
    assert "damaged" not in log.split("not used")[0].rsplit("\n", 1)[-1]


def test_release_with_encodings_installs_from_plain_objects_alone(
        wine, ulvenor_exe, two_builds, nginx_server, tmp_path):
    publisher, old, new = two_builds
    publisher.release("1.1.0", app_files(new, "1.1.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    removed = 0
    for version in ("1.0.0", "1.1.0"):
        for entry in manifest_of(publisher.tree, version)["files"]:
            for digest in encoded_objects(entry):
                (publisher.tree / "objects" / digest).unlink(missing_ok=True)
                removed += 1
    assert removed > 0
    server = nginx_server(publisher.tree)
    root = tmp_path / "root"

    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server, timeout=240))

    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new
    assert (root / "versions" / "1.1.0" / "readme.txt").read_bytes() == README


def test_killed_update_resumes_its_partial_delta(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    old = rebuilt_program(2, size=3_000_000)
    publisher.release("1.0.0", app_files(old, "1.0.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install_first(wine, ulvenor_exe, root, server)
    new = bytearray(next_build(old))
    new[2_000_000:2_400_000] = random.Random(3).randbytes(400_000)  # a delta worth resuming
    new = bytes(new)
    publisher.release("1.1.0", app_files(new, "1.1.0"), exe="Sample.exe", extra=SINGLE_OBJECTS)
    delta = min(entry_of(publisher.tree, "1.1.0", BINARY)["deltas"], key=lambda d: d["size"])
    path = f"objects/{delta['sha256']}"
    server.reset_counters()
    server.set_fault(path, "slow", rate=50_000)

    session = Session(wine, ulvenor_exe, root, server)
    process = session.start("--update")
    assert session.kill_when(process, lambda: server.bytes_served(path) >= 100_000), "the update ended first"
    partial = next((root / "cache").glob(f"**/{delta['sha256']}.part"))
    kept = partial.stat().st_size
    assert kept > 0
    server.clear_faults()
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    requests = [r for r in server.requests() if r.path == path]
    assert requests and requests[0].range == f"bytes={kept}-"
    assert server.bytes_served(path) == delta["size"] - kept
    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new
