"""Packs of small objects on the wire: a fresh install of many small files
takes a handful of range requests, an update fetches only what changed, and
every failure of a pack (damaged bytes, a missing pack, a cut connection, a
server that ignores ranges, a kill) still installs the right bytes, by
single objects where the pack cannot serve."""

from __future__ import annotations

import random

import pytest

from fixtures.bootstrapper import ulvenor
from fixtures.matrix import file_object_requests
from test_encodings import log_text, manifest_of, succeed
from test_matrix_crashes import Session

COUNT = 120


def text_files(seed: int, count: int = COUNT) -> dict:
    """Small files of text that compresses like minified code."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_$.(){};=") for _ in range(rng.randint(2, 9)))
             for _ in range(400)]
    files = {"Sample.exe": b"MZ sample program" + bytes(range(256)) * 4}
    for i in range(count):
        size = rng.randint(2_000, 20_000)
        body = bytearray()
        while len(body) < size:
            body += rng.choice(words) + b" "
        files[f"res/{i // 30}/file{i}.js"] = bytes(body[:size])
    return files


def install(wine, exe, root, server):
    return succeed(ulvenor(wine, exe, root, "--install", "--no-launch", server=server, timeout=240))


def assert_installed(root, version, files):
    for relative, content in files.items():
        assert (root / "versions" / version / relative).read_bytes() == content, relative


def pack_paths(tree, version) -> set:
    return {"objects/" + pack["sha256"] for pack in manifest_of(tree, version).get("packs", [])}


@pytest.fixture
def released(publisher):
    files = text_files(1)
    publisher.release("1.0.0", files, exe="Sample.exe")
    packs = pack_paths(publisher.tree, "1.0.0")
    assert len(packs) == 1, "the release should fit one pack"
    return publisher, files, next(iter(packs))


def test_fresh_install_takes_one_request_per_pack(wine, ulvenor_exe, released, fault_server, tmp_path):
    publisher, files, pack = released
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    assert_installed(root, "1.0.0", files)
    requests = file_object_requests(server, publisher.tree)
    assert [request.path for request in requests] == [pack]
    size = (publisher.tree / pack).stat().st_size
    assert requests[0].range == f"bytes=0-{size - 1}"
    assert requests[0].bytes_sent == size


def test_update_of_two_files_fetches_only_their_objects(wine, ulvenor_exe, released, fault_server, tmp_path):
    publisher, files, pack = released
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    changed = dict(files)
    changed["res/0/file3.js"] = text_files(2, 4)["res/0/file3.js"]
    changed["res/3/file100.js"] = files["res/3/file100.js"] + b"// one more line\n"
    publisher.release("1.1.0", changed, exe="Sample.exe")
    server.reset_counters()
    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))
    assert_installed(root, "1.1.0", changed)
    sent = sum(request.bytes_sent for request in file_object_requests(server, publisher.tree))
    # Two small files' worth of objects or deltas, nothing like the pack.
    assert 0 < sent <= len(changed["res/0/file3.js"]) + len(changed["res/3/file100.js"])


# (name, faults on the pack as (kind, times, params), what the log says, whether single objects come)
PACK_FAULTS = [
    ("missing", [("status", None, {"code": 404})], "pack range not used (HTTP 404", True),
    ("cut once", [("truncate", 1, {"after": 30_000})], "retrying pack range", False),
    ("reset once", [("reset", 1, {"after": 30_000})], "retrying pack range", False),
    ("cut, then the whole pack for the rest", [("truncate", 1, {"after": 30_000}), ("ignore_range", None, {})],
     "server ignored the range", True),
]


@pytest.mark.parametrize("name, faults, logged, singles", PACK_FAULTS, ids=[case[0] for case in PACK_FAULTS])
def test_a_failing_pack_still_installs_the_right_bytes(wine, ulvenor_exe, released, fault_server, tmp_path,
                                                        name, faults, logged, singles):
    publisher, files, pack = released
    server = fault_server(publisher.tree)
    # The server keeps one rule per pattern: a later fault names the pack by a pattern of its own.
    for index, (kind, times, params) in enumerate(faults):
        server.set_fault(pack[:len(pack) - index] + "?" * index, kind, times=times, **params)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    assert_installed(root, "1.0.0", files)
    assert logged in log_text(root)
    single = [request for request in file_object_requests(server, publisher.tree) if request.path != pack]
    assert bool(single) == singles
    if not singles:
        # The retry asks for the rest of the pack only, from an object boundary past the cut.
        second = server.requests(pack)[1].range
        assert second.startswith("bytes=") and 0 < int(second[6:].split("-")[0]) <= 30_000


def test_damaged_pack_bytes_are_replaced_by_single_objects(wine, ulvenor_exe, released, fault_server, tmp_path):
    publisher, files, pack = released
    path = publisher.tree / pack
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    install(wine, ulvenor_exe, root, server)
    assert_installed(root, "1.0.0", files)
    assert "failed hash verification" in log_text(root)
    single = [request for request in file_object_requests(server, publisher.tree) if request.path != pack]
    assert len(single) == 1


def test_killed_during_a_pack_the_rerun_fetches_only_what_is_missing(
        wine, ulvenor_exe, released, fault_server, tmp_path):
    publisher, files, pack = released
    server = fault_server(publisher.tree)
    session = Session(wine, ulvenor_exe, tmp_path / "root", server)
    server.set_fault(pack, "slow", rate=60_000)

    def objects_in():
        # In the cache, or written straight into the staging tree of the version.
        objects = session.root / "cache" / "objects"
        staging = session.root / "versions" / ".1.0.0.staging"
        cached = sum(1 for _ in objects.glob("*/*")) if objects.exists() else 0
        return cached + (sum(1 for path in staging.rglob("*") if path.is_file()) if staging.exists() else 0)

    process = session.start("--install", "--no-launch")
    assert session.kill_when(process, lambda: objects_in() >= 5)
    assert not (session.root / "versions" / "1.0.0").exists()
    kept = objects_in()

    server.clear_faults()
    server.reset_counters()
    session.run("--install", "--no-launch")
    assert_installed(session.root, "1.0.0", files)
    requests = file_object_requests(server, publisher.tree)
    assert requests and all(request.path == pack for request in requests)
    size = (publisher.tree / pack).stat().st_size
    sent = sum(request.bytes_sent for request in requests)
    assert requests[0].range != f"bytes=0-{size - 1}"
    assert sent < size, f"{kept} objects were kept, yet the whole pack came again"
