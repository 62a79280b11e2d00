"""Updates of a rebuilt x86-64 program take the delta that predicts its moved
references, and an altered installed program or an altered served delta
still end with the right bytes by the plain path."""

from __future__ import annotations

import hashlib

import pytest

from fixtures.bootstrapper import ulvenor
from fixtures.programs import program, rebuilt, sample_functions
from test_encodings import entry_of, log_text, object_requests, succeed

BINARY = "bin/app.exe"
FUNCTIONS = sample_functions(8000, seed=5)


def app_files(binary: bytes) -> dict:
    return {BINARY: binary, "Sample.exe": b"sample program"}


@pytest.fixture
def programs_installed(wine, ulvenor_exe, publisher, fault_server, tmp_path):
    """Build one installed, build two published: (publisher, old, new, server, root, entry)."""
    old = program(FUNCTIONS)
    new = program(rebuilt(FUNCTIONS, at=[40, 3000, 7000]))
    publisher.release("1.0.0", app_files(old), exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server, timeout=240))
    publisher.release("1.1.0", app_files(new), exe="Sample.exe")
    entry = entry_of(publisher.tree, "1.1.0", BINARY)
    server.reset_counters()
    return publisher, old, new, server, root, entry


def test_update_of_a_rebuilt_program_fetches_its_x86_delta(wine, ulvenor_exe, programs_installed):
    publisher, old, new, server, root, entry = programs_installed
    smallest = min(entry["deltas"], key=lambda delta: delta["size"])
    assert smallest["method"] == "x86-64", entry["deltas"]
    assert smallest["from"] == hashlib.sha256(old).hexdigest()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    assert object_requests(server, publisher.tree) == {smallest["sha256"]: smallest["size"]}
    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new


@pytest.mark.parametrize("tampered", ["installed program", "served delta"])
def test_tampered_x86_delta_or_reference_falls_back_to_the_right_bytes(
        wine, ulvenor_exe, programs_installed, tampered):
    publisher, old, new, server, root, entry = programs_installed
    x86 = [delta for delta in entry["deltas"] if delta["method"] == "x86-64"]
    assert x86, entry["deltas"]
    if tampered == "installed program":
        installed = root / "versions" / "1.0.0" / BINARY
        altered = bytearray(old)
        altered[len(altered) // 2] ^= 0x01  # still a program, no longer the reference
        installed.write_bytes(bytes(altered))
    else:
        for delta in x86:
            stored = publisher.tree / "objects" / delta["sha256"]
            damaged = bytearray(stored.read_bytes())
            damaged[len(damaged) // 2] ^= 0x01
            stored.write_bytes(bytes(damaged))

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    assert (root / "versions" / "1.1.0" / BINARY).read_bytes() == new
    if tampered == "served delta":
        log = log_text(root)
        assert "failed hash verification" in log
        assert "not used" in log
    else:
        assert not set(object_requests(server, publisher.tree)) & {delta["sha256"] for delta in x86}


def test_a_program_renamed_with_its_version_updates_by_a_delta_from_its_old_name(
        wine, ulvenor_exe, publisher, fault_server, tmp_path):
    old = program(FUNCTIONS)
    new = program(rebuilt(FUNCTIONS, at=[40, 3000, 7000]))
    publisher.release("1.0.0", {"bin/app-1.0.0.dll": old, "Sample.exe": b"sample program"}, exe="Sample.exe")
    server = fault_server(publisher.tree)
    root = tmp_path / "root"
    succeed(ulvenor(wine, ulvenor_exe, root, "--install", "--no-launch", server=server, timeout=240))
    publisher.release("1.1.0", {"bin/app-1.1.0.dll": new, "Sample.exe": b"sample program"}, exe="Sample.exe")
    entry = entry_of(publisher.tree, "1.1.0", "bin/app-1.1.0.dll")
    smallest = min(entry["deltas"], key=lambda delta: delta["size"])
    assert smallest["from"] == hashlib.sha256(old).hexdigest()
    server.reset_counters()

    succeed(ulvenor(wine, ulvenor_exe, root, "--update", server=server, timeout=240))

    assert object_requests(server, publisher.tree) == {smallest["sha256"]: smallest["size"]}
    version = root / "versions" / "1.1.0" / "bin"
    assert sorted(path.name for path in version.iterdir()) == ["app-1.1.0.dll"]
    assert (version / "app-1.1.0.dll").read_bytes() == new
